// The server on a real DataLinq output.
#include "brenvik/outputs/datalinq.h"
#include "brenvik/ui/server.h"

namespace brenvik::ui {

// The functions hold a bare pointer to the sender, so it must outlive the link and every copy of
// it, including the one the server keeps.
SenderLink sender_link(outputs::DataLinqSender &sender) {
    outputs::DataLinqSender *s = &sender;
    SenderLink link;
    link.status = [s] {
        SenderStatus st;
        st.connected = s->connected();
        st.actual_rate = s->actual_rate();
        st.rate_hz = s->rate_hz();
        st.sent_count = s->sent_count();
        // The text, code and args come from one call, so they belong to the same error. The values
        // above are read one by one and may be moments apart.
        outputs::DataLinqError e = s->error();
        st.last_error = std::move(e.last_error);
        st.last_error_code = std::move(e.last_error_code);
        st.last_error_args = std::move(e.last_error_args);
        return st;
    };
    link.set_rate = [s](double rate_hz) { s->set_rate(rate_hz); };
    link.set_target = [s](const std::string &host, int port) { s->set_target(host, port); };
    link.set_framing = [s](const std::string &som, const std::string &eom) {
        s->set_framing(som, eom);
    };
    return link;
}

// Only wraps the sender and hands over to the SenderLink constructor, where all the setup is.
UIServer::UIServer(Engine &engine_, outputs::DataLinqSender &sender_, ConfigStore &store_,
                   std::filesystem::path static_dir, std::function<void()> on_quit_,
                   UIServerOptions options)
    : UIServer(engine_, sender_link(sender_), store_, std::move(static_dir), std::move(on_quit_),
               std::move(options)) {}

} // namespace brenvik::ui
