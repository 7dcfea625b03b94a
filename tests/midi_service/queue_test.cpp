// OSC admission, the batch drain, the delayed tempo save and the worker's guard.
#include "midi_service/rig.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace brenvik::midi {
namespace {

using test::cc_event;
using test::LogCapture;
using test::MidiServiceProbe;
using test::osc_event;
using test::ServiceRig;

// Records each batch and what the OSC admission allowed while it was processed.
class RecordingService : public MidiService {
public:
    using MidiService::MidiService;
    std::vector<std::vector<MidiEvent>> batches;
    std::vector<long long> pending_seen;
    // Number of coming batches that fail. A batch is recorded before the throw, so failed ones
    // appear in batches too.
    int throw_next = 0;
    void _process(const std::vector<MidiEvent> &batch) override {
        batches.push_back(batch);
        pending_seen.push_back(MidiServiceProbe::osc_pending(*this));
        if (throw_next > 0) {
            --throw_next;
            throw std::runtime_error("broken batch");
        }
        MidiService::_process(batch);
    }
};

TEST(MidiServiceQueue, OscAdmissionIsBoundedAndMidiPassesFreely) {
    auto rig = std::make_unique<ServiceRig<RecordingService>>();
    auto &s = *rig->service;
    LogCapture logs;
    for (int i = 0; i < OSC_QUEUE_MAX; ++i)
        s.enqueue_osc(osc_event("/a", i));
    EXPECT_EQ(MidiServiceProbe::osc_pending(s), OSC_QUEUE_MAX);
    s.enqueue_osc(osc_event("/dropped"));
    EXPECT_EQ(s.osc_dropped(), 1);
    EXPECT_EQ(MidiServiceProbe::queued(s), std::size_t(OSC_QUEUE_MAX));
    for (int i = 0; i < 3; ++i)
        s.enqueue(cc_event("Pad", 1, 7, i));
    EXPECT_EQ(MidiServiceProbe::queued(s), std::size_t(OSC_QUEUE_MAX + 3));
    EXPECT_EQ(MidiServiceProbe::osc_pending(s), OSC_QUEUE_MAX);
    // The drop has been counted but not logged; the warning is left to housekeeping.
    EXPECT_TRUE(logs.records().empty());

    // The room comes back at the drain, before the batch is processed.
    EXPECT_EQ(s.pump(), OSC_QUEUE_MAX + 3);
    ASSERT_EQ(s.pending_seen.size(), 1u);
    EXPECT_EQ(s.pending_seen[0], 0);
    // This is the last of the three MIDI events, so they kept their place behind the OSC ones.
    EXPECT_EQ(s.batches[0].back().value, 2);
    EXPECT_TRUE(logs.records().empty());

    // An "osc" event through the MIDI entry is not counted, and the count never goes below 0.
    s.enqueue(osc_event("/b"));
    EXPECT_EQ(s.pump(), 1);
    EXPECT_EQ(MidiServiceProbe::osc_pending(s), 0);
}

TEST(MidiServiceQueue, DropWarningsAMinuteApart) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    const auto drop = [&](int n) {
        for (int i = 0; i < n; ++i)
            s.enqueue_osc(osc_event("/x"));
    };
    // Nothing is pumped in this test, so the queue stays full and the three messages sent later
    // are dropped as well.
    drop(OSC_QUEUE_MAX + 5);
    LogCapture logs;
    s.housekeeping(1059.9);
    EXPECT_TRUE(logs.records().empty());
    s.housekeeping(1060.0);
    drop(3);
    // Less than 60 seconds after the warning at 1060, so the three new drops wait until 1120. At
    // 1180 there is nothing new to report and no third warning.
    s.housekeeping(1119.9);
    s.housekeeping(1120.0);
    s.housekeeping(1180.0);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    const std::string tail =
        "。流しっぱなしの送り元を止めるか、受け付ける相手の IP で絞ってください";
    EXPECT_EQ(records[0].level, LogLevel::warning);
    // The first count runs since the previous warning, the second since the start: 5 and 5, then 3
    // and 8.
    EXPECT_EQ(records[0].message,
              "OSC: 待ち行列の上限（2048）で 5 通を捨てました（累計 5）" + tail);
    EXPECT_EQ(records[1].message,
              "OSC: 待ち行列の上限（2048）で 3 通を捨てました（累計 8）" + tail);
}

TEST(MidiServiceQueue, PumpTakesFirstAndEverythingQueuedAsOneBatch) {
    auto rig = std::make_unique<ServiceRig<RecordingService>>();
    auto &s = *rig->service;
    // An empty queue gives 0 and does not reach _process.
    EXPECT_EQ(s.pump(), 0);
    EXPECT_TRUE(s.batches.empty());
    for (int i = 1; i <= 3; ++i)
        s.enqueue(cc_event("Pad", 1, 7, i));
    // The event handed in leads the batch and the queued ones follow in order, which gives the
    // values 0, 1, 2, 3.
    EXPECT_EQ(s.pump(cc_event("Pad", 1, 7, 0)), 4);
    ASSERT_EQ(s.batches.size(), 1u);
    ASSERT_EQ(s.batches[0].size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.batches[0][i].value, i);
    EXPECT_EQ(MidiServiceProbe::processed(s), 4);
}

TEST(MidiServiceQueue, TempoChangesAreSavedOnceAfterTheDelay) {
    auto rig = std::make_unique<ServiceRig<>>();
    auto &s = *rig->service;
    rig->clock.set(10.0);
    s._mark_bpm_dirty();
    rig->clock.set(10.6);
    s._mark_bpm_dirty();
    // The second change at 10.6 moved the save from 11.0 to 11.6, so at 11.5 it is still waiting.
    s.housekeeping(11.5);
    EXPECT_TRUE(rig->recorded().empty());
    s.housekeeping(11.6);
    EXPECT_EQ(rig->recorded(), (std::vector<std::string>{"save_state"}));
    // Saving cleared the mark: neither a later pass nor stop writes again.
    s.housekeeping(13.0);
    s.stop();
    EXPECT_EQ(rig->recorded().size(), 1u);
}

TEST(MidiServiceQueue, StopSavesAPendingTempoBeforeClosingTheInputs) {
    auto rig = std::make_unique<ServiceRig<>>();
    rig->fb->names = {"Pad"};
    rig->service->refresh_devices();
    ASSERT_EQ(rig->fb->callbacks.size(), 1u);
    // No real count here reaches 99, so a save that did not run cannot pass for one with 0 inputs
    // closed.
    std::size_t closed_at_save = 99;
    rig->on_save = [&] { closed_at_save = rig->fb->closed.size(); };
    rig->service->_mark_bpm_dirty();
    // The clock has not moved since the change; stop saves without waiting for the delay.
    rig->service->stop();
    EXPECT_EQ(rig->recorded(), (std::vector<std::string>{"save_state"}));
    EXPECT_EQ(closed_at_save, 0u);
    EXPECT_EQ(rig->fb->closed, (std::vector<std::string>{"Pad"}));
    EXPECT_FALSE(rig->service->running());
}

TEST(MidiServiceQueue, AFailingTempoSaveIsLoggedOnceAndNotRetried) {
    auto rig = std::make_unique<ServiceRig<>>();
    rig->on_save = [] { throw std::runtime_error("disk full"); };
    LogCapture logs;
    rig->service->_mark_bpm_dirty();
    rig->service->housekeeping(1001.0);
    rig->service->housekeeping(1005.0);
    rig->service->stop();
    EXPECT_EQ(rig->recorded().size(), 1u);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message, "MIDI で動かした BPM を保存できませんでした");
    // The exception text goes into the record's detail, while the message itself stays fixed.
    EXPECT_NE(records[0].detail.find("disk full"), std::string::npos);
}

TEST(MidiServiceQueue, AThrowingBatchIsLoggedItsHousekeepingSkippedAndTheNextRuns) {
    auto rig = std::make_unique<ServiceRig<RecordingService>>();
    auto &s = *rig->service;
    s.throw_next = 1;
    s._mark_bpm_dirty();
    // Two seconds on, the save is due, so an empty record after the failing pass shows that
    // housekeeping was left out.
    rig->clock.advance(2.0);
    LogCapture logs;
    s._pass(cc_event("Pad", 1, 7, 1));
    EXPECT_TRUE(rig->recorded().empty());
    EXPECT_EQ(logs.count("MIDI の反映でエラー（このメッセージは捨てて続けます）"), 1u);
    // Traces are keyed by the address of an event, so one left behind would point at an event that
    // is gone.
    EXPECT_TRUE(MidiServiceProbe::traces_empty(s));
    s._pass(cc_event("Pad", 1, 7, 2));
    EXPECT_EQ(s.batches.size(), 2u);
    // The failed batch is in batches but not in the processed count, and the save it held up
    // happens in this second pass.
    EXPECT_EQ(MidiServiceProbe::processed(s), 1);
    EXPECT_EQ(rig->recorded(), (std::vector<std::string>{"save_state"}));
}

} // namespace
} // namespace brenvik::midi
