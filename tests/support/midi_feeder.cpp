// A stand-in MIDI controller for the tests: a JACK virtual output port named by its arguments
// (client, port) that sends each line of hex bytes read from standard input as one message, as
// given (running status, truncated messages and sysex included). "ready" on standard output once
// the port exists; end of input ends the program and its port.
#include <RtMidi.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: midi_feeder CLIENT PORT\n");
        return 2;
    }
    try {
        RtMidiOut out(RtMidi::UNIX_JACK, argv[1]);
        out.openVirtualPort(argv[2]);
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::vector<unsigned char> bytes;
            unsigned int b = 0;
            while (in >> std::hex >> b)
                bytes.push_back(static_cast<unsigned char>(b & 0xFF));
            if (!bytes.empty())
                out.sendMessage(&bytes);
        }
        out.closePort();
    } catch (const RtMidiError &e) {
        std::fprintf(stderr, "midi_feeder: %s\n", e.getMessage().c_str());
        return 1;
    }
    return 0;
}
