// Arbitrary bytes as the page's POST body of the "kr_window" part, and as a saved window
// state record: the part answers 0 or 400 and a stored result is JSON again; a state record
// that reads writes itself back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/job_manager.h"
#include "foundation/message_writer.h"
#include "korrin/kr_server_request.h"
#include "korrin/kr_window.h"
#include "korrin/kr_window_api_part.h"

namespace {

class NullWriter : public CV::MessageWriter {
  public:
    using CV::MessageWriter::write;
    void setStatus(int) override {}
    void write(const std::string&) override {}
    bool isOpen() override { return true; }
    void finish() override {}
    std::string consumerId() override { return "fuzz"; }
    void setContentType(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    auto handler =
        std::make_shared<KR_2_2::WindowHandler>(nullptr, false, CV::JobManager::instance());
    KR_2_2::KrWindowApiPart part(nullptr, handler);
    auto request = CV::makeRef<KR_2_2::KrServerRequest>(
        "file://localhost/kr_window", CV::kMethodPost, body, CV::makeRef<NullWriter>(), "");
    const auto status = part.handlePost(request);
    if (status != 0 && status != 400)
        std::abort();
    if (!CV::json::tryParse(handler->result()))
        std::abort();

    auto doc = CV::json::tryParse(body);
    KR_2_2::WinWindowState state;
    if (doc && state.deserialize(*doc)) {
        CV::json::Document out(rapidjson::kObjectType);
        KR_2_2::WinWindowState again;
        if (!state.serialize(out, out.GetAllocator()) || !again.deserialize(out) ||
            again.width != state.width || again.height != state.height ||
            again.zoomState != state.zoomState)
            std::abort();
        (void)KR_2_2::WinWindowState::showStateOf(state.zoomState);
    }
    return 0;
}
