// What devices and discovery servers answer: the first byte picks the
// decoder (status, version, connections, events with their payloads, the
// discovery answer), the rest is the answer's body.
#include "monitor/devicejson.hpp"
#include "support.hpp"

using namespace tavro;

// The decoders' verdicts are ignored, since a refused body is a normal outcome; what is tested is
// that decoding arbitrary bytes ends properly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto body = fuzz::asText(data + 1, size - 1);
    // The remainder maps every byte to a decoder: 8 % 5 is 3, the events.
    switch (data[0] % 5) {
        case 0: {
            DeviceStatus s;
            (void)monitor::decodeInto(s)(body);
            break;
        }
        case 1: {
            DeviceVersion v;
            (void)monitor::decodeInto(v)(body);
            break;
        }
        case 2: {
            DeviceConnections c;
            (void)monitor::decodeInto(c)(body);
            break;
        }
        case 3: {
            std::vector<monitor::DeviceEvent> events;
            // Payloads are looked at only when the whole list decoded.
            if (!monitor::decodeEvents(body, events)) break;
            for (auto& e : events) {
                // The event's type chooses the decoder for its Data, so the input has to spell one
                // of these two names to reach the payload code; other events are passed over.
                if (e.Type == "FolderSummary") {
                    std::string folder;
                    DeviceFolderSummary summary;
                    (void)monitor::decodeFolderSummaryEvent(e.Data, folder, summary);
                } else if (e.Type == "FolderErrors") {
                    DeviceFolderErrors errs;
                    (void)monitor::decodeDeviceFolderErrors(e.Data, errs);
                }
            }
            break;
        }
        case 4: {
            std::vector<std::string> addresses;
            (void)monitor::decodeDiscoveryAnswer(body, addresses);
            break;
        }
    }
    return 0;
}
