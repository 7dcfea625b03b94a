// Raw MIDI bytes to decoded messages, one port's stream at a time.
#include "brenvik/midi/ports.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brenvik::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds short byte streams to a new MidiDecoder for each table row and compares the messages that
// come out, in order. The builders make the expected messages: they set the fields that belong to
// one type and leave the rest at their defaults. Channels count from 0 here, as in the low four
// bits of the status byte. The buffers of a row go to decode one after another on the same
// decoder, which is how state carried from one call to the next is tested.
MidiMessage cc(int ch, int control, int value) {
    MidiMessage m;
    m.type = MessageType::control_change;
    m.channel = ch;
    m.control = control;
    m.value = value;
    return m;
}
// A velocity of 0 stays a note_on at this level; it is turned into a release only when the message
// becomes an event.
MidiMessage note(MessageType t, int ch, int n, int vel) {
    MidiMessage m;
    m.type = t;
    m.channel = ch;
    m.note = n;
    m.velocity = vel;
    return m;
}
// p is the signed offset from centre, not the 14-bit number on the wire: data bytes 0 and 64 give
// 64 * 128 + 0 = 8192, and less 8192 that is 0.
MidiMessage pitch(int ch, int p) {
    MidiMessage m;
    m.type = MessageType::pitchwheel;
    m.channel = ch;
    m.pitch = p;
    return m;
}
MidiMessage plain(MessageType t, int value = 0) {
    MidiMessage m;
    m.type = t;
    m.value = value;
    return m;
}

std::string show(const std::vector<MidiMessage> &ms) {
    std::ostringstream s;
    for (const auto &m : ms)
        s << message_type_name(m.type) << "(ch " << m.channel << " c " << m.control << " v "
          << m.value << " n " << m.note << " vel " << m.velocity << " p " << m.pitch << ") ";
    return s.str();
}

TEST(MidiDecoder, BuffersToMessages) {
    struct Case {
        const char *what;
        std::vector<Bytes> buffers; // fed in order to one decoder
        std::vector<MidiMessage> want;
    };
    // An unfinished channel message is dropped at the end of its buffer, but its status stays: B0
    // 07 and then 08 09 gives control 8 with value 9, not control 7 with value 8. Sysex, by
    // contrast, stays open across buffers until F7. Song position sends its low seven bits first,
    // so 10 01 gives 1 * 128 + 16 = 0x90.
    const std::vector<Case> cases{
        {"note on", {{0x91, 60, 100}}, {note(MessageType::note_on, 1, 60, 100)}},
        {"note on velocity 0", {{0x90, 60, 0}}, {note(MessageType::note_on, 0, 60, 0)}},
        {"note off", {{0x8F, 61, 64}}, {note(MessageType::note_off, 15, 61, 64)}},
        {"cc", {{0xB0, 7, 100}}, {cc(0, 7, 100)}},
        {"pitch wheel low, centre, high",
         {{0xE2, 0, 0}, {0xE2, 0, 64}, {0xE2, 127, 127}},
         {pitch(2, -8192), pitch(2, 0), pitch(2, 8191)}},
        {"realtime",
         {{0xF8}, {0xFA}, {0xFB}, {0xFC}},
         {plain(MessageType::clock), plain(MessageType::start), plain(MessageType::continue_),
          plain(MessageType::stop)}},
        {"running status within a buffer", {{0xB0, 1, 10, 2, 20}}, {cc(0, 1, 10), cc(0, 2, 20)}},
        {"running status across buffers", {{0xB3, 1, 10}, {2, 20}}, {cc(3, 1, 10), cc(3, 2, 20)}},
        {"data before any status", {{7, 100}, {0xB0, 7, 1}}, {cc(0, 7, 1)}},
        {"truncated cc", {{0xB0, 7}, {0x90, 60, 1}}, {note(MessageType::note_on, 0, 60, 1)}},
        {"truncated cc then its running status", {{0xB0, 7}, {8, 9}}, {cc(0, 8, 9)}},
        {"a new status drops the unfinished",
         {{0xB0, 7, 0x90, 60, 1}},
         {note(MessageType::note_on, 0, 60, 1)}},
        {"two messages in one buffer",
         {{0xB0, 7, 1, 0x91, 60, 2}},
         {cc(0, 7, 1), note(MessageType::note_on, 1, 60, 2)}},
        {"clock inside a cc",
         {{0xB0, 0xF8, 7, 0xF8, 1}},
         {plain(MessageType::clock), plain(MessageType::clock), cc(0, 7, 1)}},
        {"sysex skipped, running status ended",
         {{0xB0, 1, 2, 0xF0, 1, 2, 0xF8, 3, 0xF7, 4, 5}},
         {cc(0, 1, 2), plain(MessageType::clock)}},
        {"sysex across buffers", {{0xF0, 1, 2}, {3, 0xF7}, {0xB0, 1, 2}}, {cc(0, 1, 2)}},
        {"program change",
         {{0xC5, 9, 10}},
         {[] {
              // A program change takes one data byte, so 9 and 10 after a single C5 are two
              // messages through running status.
              auto m = plain(MessageType::program_change, 9);
              m.channel = 5;
              return m;
          }(),
          [] {
              auto m = plain(MessageType::program_change, 10);
              m.channel = 5;
              return m;
          }()}},
        {"song position ends running status",
         {{0xB0, 1, 2, 0xF2, 0x10, 0x01, 3, 4}},
         {cc(0, 1, 2), plain(MessageType::songpos, 0x90)}},
        {"active sensing", {{0xFE}}, {plain(MessageType::active_sensing)}},
        {"reset", {{0xFF}}, {plain(MessageType::reset)}},
        {"undefined bytes", {{0xF4, 0xF9, 0xFD, 1}}, {}},
        {"empty buffer", {{}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MidiDecoder d;
        std::vector<MidiMessage> got;
        for (const auto &b : c.buffers) {
            const auto part = d.decode(b.data(), b.size());
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, c.want) << "got " << show(got) << "\nwant " << show(c.want);
    }
}

} // namespace
} // namespace brenvik::midi
