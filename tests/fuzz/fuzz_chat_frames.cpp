// Feeds arbitrary received data to the chat session: split into lines, decoded,
// dispatched and handled to their end, look-ups and key exchanges included, as if the
// server had sent it (see frame_harness.h).

#include "frame_harness.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

fuzzing::FrameHarness& harness()
{
    static int argc = 1;
    static char name[] = "fuzz_chat_frames";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static fuzzing::FrameHarness instance;
    static const bool ready = [] {
        qInstallMessageHandler(quiet);
        return instance.setUp();
    }();
    if (!ready)
        std::abort(); // a harness that cannot log in would fuzz nothing worth having
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    harness().feed(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), size % 2 == 0);
    return 0;
}
