// The JACK client registry's rule without JACK: every client opened before a death notice is
// dead, also one whose open was under way.
#include "brenvik/capture/jack_clients.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brenvik::jack_clients {
namespace {

// One step on a fresh registry: open (takes the epoch, then registers), begin (takes the epoch
// only), end (registers with the epoch that begin took), notice.
struct Step {
    enum Kind { open, begin, end, notice } kind;
    std::string client; // a name of the case's own
};

// Each name in dead or alive needs an open or end step in steps, because the checks look its id up
// with at(), which throws for a missing name.
struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<std::string> dead, alive;
};

TEST(ClientRegistry, EveryClientOpenedBeforeANoticeIsDead) {
    const std::vector<Case> cases{
        {"one client, no notice", {{Step::open, "a"}}, {}, {"a"}},
        {"two clients and one notice",
         {{Step::open, "a"}, {Step::open, "b"}, {Step::notice, ""}},
         {"a", "b"},
         {}},
        {"a client opened after the notice lives",
         {{Step::open, "a"}, {Step::notice, ""}, {Step::open, "b"}},
         {"a"},
         {"b"}},
        {"an open that straddles a notice",
         {{Step::open, "a"}, {Step::begin, "b"}, {Step::notice, ""}, {Step::end, "b"}},
         {"a", "b"},
         {}},
        {"a late notice of an old client kills a newer one",
         {{Step::open, "a"}, {Step::notice, ""}, {Step::open, "b"}, {Step::notice, ""}},
         {"a", "b"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new registry per case keeps the notices of one case from killing the clients of the
        // next.
        auto r = std::make_unique<Registry>();
        std::map<std::string, ClientId> ids;
        std::map<std::string, Epoch> begun;
        // Only the address matters, as a non-null token. All clients share it, so the checks tell
        // clients apart by id and not by handle.
        int handle = 0;
        for (const auto &s : c.steps) {
            switch (s.kind) {
            case Step::open:
                ids[s.client] = r->add(&handle, r->epoch());
                break;
            case Step::begin:
                // Keeps the epoch from before the notice. In the straddling case b is added after
                // the notice but with this older epoch, and so must count as dead although the
                // notice came first.
                begun[s.client] = r->epoch();
                break;
            case Step::end:
                ids[s.client] = r->add(&handle, begun.at(s.client));
                break;
            case Step::notice:
                r->notice();
                break;
            }
        }
        for (const auto &name : c.dead) {
            EXPECT_TRUE(r->dead(ids.at(name))) << name;
            // take() gives null for a dead client, so a caller that closes what it gets has
            // nothing to close.
            EXPECT_EQ(r->take(ids.at(name)), nullptr) << name << " must not be closed";
        }
        for (const auto &name : c.alive) {
            // dead() has to be asked before take(): taking forgets the id, and a forgotten id
            // reads as dead.
            EXPECT_FALSE(r->dead(ids.at(name))) << name;
            EXPECT_EQ(r->take(ids.at(name)), &handle) << name;
        }
    }
}

TEST(ClientRegistry, IdsAreNeverReusedAndAnUnknownOrForgottenIdIsDead) {
    auto r = std::make_unique<Registry>();
    int handle = 0;
    // Nothing has been added yet, so id 1 is unknown, which must read as dead and not as an error.
    EXPECT_TRUE(r->dead(1));
    EXPECT_EQ(r->take(1), nullptr);
    const ClientId a = r->add(&handle, r->epoch());
    EXPECT_EQ(r->take(a), &handle);
    EXPECT_TRUE(r->dead(a));
    EXPECT_EQ(r->take(a), nullptr) << "closed twice";
    const ClientId b = r->add(&handle, r->epoch());
    // The id of a was forgotten, yet b gets a larger one, so a caller still holding a cannot reach
    // the client of b.
    EXPECT_GT(b, a);
}

TEST(ClientRegistry, SubscribersHearEveryNoticeUntilUnsubscribed) {
    auto r = std::make_unique<Registry>();
    int heard = 0;
    // The callback holds a reference to heard, so heard must stay alive while the subscription
    // does. Two notices come before unsubscribe and one after, which gives 2.
    const auto key = r->subscribe([&] { ++heard; });
    r->notice();
    r->notice();
    r->unsubscribe(key);
    r->notice();
    EXPECT_EQ(heard, 2);
}

} // namespace
} // namespace brenvik::jack_clients
