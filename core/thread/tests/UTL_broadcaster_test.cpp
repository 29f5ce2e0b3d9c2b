/*
 * Checks who is still called, and which links remain, when broadcasters, listeners, postcards and
 * notifiables are copied, unhooked or destroyed, in several cases while a delivery is under way.
 * The recording helpers append to a log that the test owns and then run an optional hook, through
 * which a test changes links or lifetimes in the middle of a delivery. The expected log therefore
 * shows both the order of the calls and the calls that must not happen.
 */
#include "core/thread/UTL_broadcaster.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records what it receives into a shared log, as "<name>:<message>".
struct recording_listener : UTL_listener {
    recording_listener(std::string n, std::vector<std::string>& l)
        : name(std::move(n))
        , log(l)
    {
    }
    void receive(int32_t message, intptr_t) override
    {
        log.push_back(name + ":" + std::to_string(message));
        if (on_receive)
            on_receive();
    }
    std::string name;
    std::vector<std::string>& log;
    std::function<void()> on_receive;
};

struct recording_notifiable : UTL_notifiable {
    recording_notifiable(std::string n, std::vector<std::string>& l)
        : name(std::move(n))
        , log(l)
    {
    }
    void notify(int32_t, int32_t, void*) override
    {
        // Logged before the hook, which may destroy this object; no member is read after the hook
        // returns.
        log.push_back(name);
        if (on_notify)
            on_notify();
    }
    std::string name;
    std::vector<std::string>& log;
    std::function<void()> on_notify;
};

}

TEST(UTL_broadcaster, either_side_may_die_first)
{
    std::vector<std::string> log;
    UTL_broadcaster b;
    auto l = std::make_unique<recording_listener>("a", log);
    UTL_subscribe(b, *l);
    UTL_subscribe(b, *l); // already linked: nothing changes
    EXPECT_EQ(b.listeners().size(), 1u);
    // The listener goes first: its end must unlink it from b, so the broadcast below reaches
    // nobody.
    l.reset();
    b.broadcast(1, 0);
    EXPECT_TRUE(log.empty());

    recording_listener survivor("s", log);
    {
        // The opposite order: the broadcaster ends with the block and must remove itself from the
        // survivor's set.
        UTL_broadcaster short_lived;
        UTL_subscribe(short_lived, survivor);
        EXPECT_EQ(survivor.broadcasters().size(), 1u);
    }
    EXPECT_TRUE(survivor.broadcasters().empty());
}

TEST(UTL_broadcaster, receivers_may_unhook_or_destroy_listeners_during_a_broadcast)
{
    std::vector<std::string> log;
    UTL_broadcaster b;
    // Set order is address order, so the roles are assigned after sorting.
    std::vector<std::unique_ptr<recording_listener>> ls;
    for (int i = 0; i < 4; ++i)
        ls.push_back(std::make_unique<recording_listener>("", log));
    std::sort(ls.begin(), ls.end());
    for (int i = 0; i < 4; ++i) {
        // After the sort the index is also the position in the set, so the names 0 to 3 give the
        // delivery order.
        ls[static_cast<size_t>(i)]->name = std::to_string(i);
        UTL_subscribe(b, *ls[static_cast<size_t>(i)]);
    }
    // 0 unhooks itself; 1 destroys 2, its successor; 3 still hears the message.
    ls[0]->on_receive = [&] { UTL_unsubscribe(b, *ls[0]); };
    ls[1]->on_receive = [&] { ls[2].reset(); };
    b.broadcast(5, 0);
    // 0 logs before it unhooks itself, so its entry is there; 2 is freed while 1 is receiving and
    // must be skipped without ending the broadcast.
    EXPECT_EQ(log, (std::vector<std::string> { "0:5", "1:5", "3:5" }));
}

TEST(UTL_broadcaster, a_receiver_may_destroy_the_broadcaster)
{
    std::vector<std::string> log;
    auto b = std::make_unique<UTL_broadcaster>();
    recording_listener a("a", log), c("c", log);
    UTL_subscribe(*b, a);
    UTL_subscribe(*b, c);
    // Either a or c may have the lower address, so the hook goes on whichever the set puts first.
    UTL_listener* first = *b->listeners().begin();
    static_cast<recording_listener*>(first)->on_receive = [&] { b.reset(); };
    b->broadcast(9, 0);
    // The first receiver frees the broadcaster, so the second must not be called; the size is
    // checked because the name depends on the addresses.
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(a.broadcasters().empty());
    EXPECT_TRUE(c.broadcasters().empty());
}

TEST(UTL_postcard, copies_share_listeners_and_assignment_replaces_them)
{
    std::vector<std::string> log;
    recording_listener l("L", log), m("M", log);
    UTL_postcard first(&l, 3, 0);
    {
        UTL_postcard copy(first);
        copy.send();
    }
    first.send(); // the copy's death left the first postcard's link alone
    // One entry came from the copy and one from the original, both through the same listener.
    EXPECT_EQ(log, (std::vector<std::string> { "L:3", "L:3" }));

    UTL_postcard other(&m, 4, 0);
    first = other;
    log.clear();
    first.send();
    EXPECT_EQ(log, (std::vector<std::string> { "M:4" }));
    // The copy is gone and the assignment dropped the original's link, so nothing may still point
    // at l.
    EXPECT_EQ(l.broadcasters().size(), 0u);
    EXPECT_TRUE(UTL_postcard().is_empty());
    EXPECT_FALSE(first.is_empty());
}

TEST(UTL_postcard, a_function_wins_over_listeners)
{
    std::vector<std::string> log;
    recording_listener l("L", log);
    int calls = 0;
    UTL_postcard card([&] { ++calls; });
    // The listener is linked as well, so the empty log proves that the function replaces delivery
    // to listeners and is not added to it.
    UTL_subscribe(card, l);
    card.send();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.empty());
}

TEST(UTL_notifiable, newest_first_and_members_may_die_during_notification)
{
    std::vector<std::string> log;
    auto a = std::make_unique<recording_notifiable>("a", log);
    auto b = std::make_unique<recording_notifiable>("b", log);
    auto c = std::make_unique<recording_notifiable>("c", log);
    UTL_notifiable::notify_all(0, 0, nullptr);
    // They were created in the order a, b, c, so the newest comes first.
    EXPECT_EQ(log, (std::vector<std::string> { "c", "b", "a" }));

    // c destroys itself, b destroys a (its successor): nothing freed is touched.
    log.clear();
    c->on_notify = [&] { c.reset(); };
    b->on_notify = [&] { a.reset(); };
    UTL_notifiable::notify_all(0, 0, nullptr);
    // a is destroyed by b before its turn and so leaves no entry.
    EXPECT_EQ(log, (std::vector<std::string> { "c", "b" }));
    log.clear();
    b->on_notify = nullptr;
    UTL_notifiable::notify_all(0, 0, nullptr);
    // Only b is still alive; this round shows that the chain is intact after both of its
    // neighbours were removed during a notification.
    EXPECT_EQ(log, (std::vector<std::string> { "b" }));
}
