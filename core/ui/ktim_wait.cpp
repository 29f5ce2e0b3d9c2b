#include "core/ui/ktim_wait.h"

#include "core/ui/ktim.h"

timed_wait_queue& ktim_wait_queue()
{
    // Never destroyed: waiters and their steps may still be in flight when the process ends.
    static auto* queue = new timed_wait_queue;
    return *queue;
}

timed_wait_queue::awaiter ktim_wait(float seconds, uint8_t context)
{
    const ktim_timer_token token = get_ktim().make_timer(seconds, context);
    return ktim_wait_queue().make_awaiter(token.due_time, static_cast<uint8_t>(token.execution_context));
}

void ktim_advance_wait_queue(float real_time) { ktim_wait_queue().advance(real_time); }
