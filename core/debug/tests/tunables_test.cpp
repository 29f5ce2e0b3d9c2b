#include "core/debug/tunables.h"

#include <cmath>
#include <gtest/gtest.h>

TEST(tunables, lists_hold_the_newest_first)
{
    // Records live as long as the program, as static ones do; the list keeps them reachable.
    tunable_var& a = *new tunable_var;
    tunable_var& b = *new tunable_var;
    tunable_var& c = *new tunable_var;
    tunable_var* const before = tunable_list_head(tunable_setting);
    tunable_register(a, "test/a", tunable_setting, 1);
    tunable_register(b, "test/b", tunable_setting, 2);
    tunable_register(c, "test/c", tunable_setting, 15);
    EXPECT_EQ(tunable_list_head(tunable_setting), &c);
    EXPECT_EQ(c.next, &b);
    EXPECT_EQ(b.next, &a);
    EXPECT_EQ(a.next, before);
    EXPECT_EQ(c.get_float(), 15.0f); // the default, before any setter
    EXPECT_FALSE(c.changed());
    EXPECT_EQ(tunable_list_head(9), nullptr);

    // Registered again: it stays once on its list instead of closing a loop.
    tunable_register(b, "test/b", tunable_setting, 2);
    EXPECT_EQ(tunable_list_head(tunable_setting), &c);
    EXPECT_EQ(b.next, &a);
}

TEST(tunables, the_log_echo_switch_is_registered)
{
    bool found = false;
    for (tunable_var* t = tunable_list_head(tunable_setting); t; t = t->next)
        found = found || std::string(t->name) == "debug/log_2_printf";
    EXPECT_TRUE(found);
}

TEST(tunables, float_setter_rules)
{
    tunable_var& t = *new tunable_var;
    tunable_register(t, "test/float", tunable_statistic, 3);
    tunable_set_float(t, 3);
    EXPECT_FALSE(t.changed()); // same value
    tunable_set_float(t, 4);
    EXPECT_TRUE(t.changed());
    EXPECT_EQ(t.get_float(), 4.0f);
    tunable_set_float(t, NAN);
    EXPECT_FALSE(t.changed()); // NaN clears the flags and stores nothing
    EXPECT_EQ(t.get_float(), 4.0f);
    t.setter(t, 6.5);
    EXPECT_EQ(t.value, 6.5f);
}

TEST(tunables, int_and_float_storages_ignore_each_others_setters)
{
    tunable_var& ti = *new tunable_var;
    tunable_var& tf = *new tunable_var;
    int32_t& owner_int = *new int32_t(10);
    float& owner_float = *new float(0.5f);
    // Registered records live as long as the program, as static ones do; the lists keep them reachable.
    tunable_bind_int(ti, &owner_int, "test/int", tunable_per_frame);
    tunable_bind_float(tf, &owner_float, "test/bound_float", tunable_time);
    tunable_set_float(ti, 99.0f);
    EXPECT_EQ(owner_int, 10);
    EXPECT_FALSE(ti.changed());
    tunable_set_int(tf, 7);
    EXPECT_EQ(owner_float, 0.5f);
    tunable_set_int(ti, 11);
    EXPECT_EQ(owner_int, 11);
    EXPECT_TRUE(ti.changed());
    ti.setter(ti, 12.9);
    EXPECT_EQ(owner_int, 12);
    EXPECT_EQ(tf.get_int(), 0);
    EXPECT_EQ(ti.get_float(), 12.0f);
}

TEST(tunables, debug_actions_push_on_the_front)
{
    static debug_action_node first, second;
    int ran = 0;
    debug_action_register(first, "one", [&] { ran += 1; });
    debug_action_register(second, "two", [&] { ran += 10; });
    EXPECT_EQ(debug_action_list_head(), &second);
    EXPECT_EQ(second.next, &first);
    for (debug_action_node* n = debug_action_list_head(); n == &second || n == &first; n = n->next)
        n->action();
    EXPECT_EQ(ran, 11);
}
