/*
 * Holds the parts of a transfer that do not depend on the back end: a one-shot continuation around
 * a function, the corner form of a blit's destination, and the encoder's list of retained objects
 * and recording completion.
 */
#include "core/gfx/gfx_transfer.h"

#include <algorithm>
#include <utility>

namespace {

struct transfer_function_task : resume_base {
    explicit transfer_function_task(std::function<void()> f)
        : work(std::move(f))
    {
        resume = &run;
    }
    static void run(resume_base* self)
    {
        // Takes ownership before the call, so the task is freed even if the work throws. The task
        // must therefore be resumed only once.
        std::unique_ptr<transfer_function_task> task(static_cast<transfer_function_task*>(self));
        task->work();
    }
    std::function<void()> work;
};

}

UTL_continuation gfx_make_function_continuation(std::function<void()> work, uint8_t context)
{
    return UTL_continuation(new transfer_function_task(std::move(work)), context);
}

gfx_blit_box gfx_blit_destination_box(
    const gfx_image_blit_region& region, uint32_t level_width, uint32_t level_height, uint32_t level_depth)
{
    gfx_blit_box box;
    box.x0 = region.destination_x;
    box.y0 = region.destination_y;
    box.z0 = region.destination_z;
    // A zero extent counts as 1.
    box.x1 = static_cast<int32_t>(std::max(1u, level_width));
    box.y1 = static_cast<int32_t>(std::max(1u, level_height));
    box.z1 = static_cast<int32_t>(std::max(1u, level_depth));
    // Swapping the ends marks the flip: rows 0 to 64 become y0 = 64, y1 = 0.
    if (region.flip)
        std::swap(box.y0, box.y1);
    return box;
}

gfx_transfer_encoder::gfx_transfer_encoder()
    : m_completion(std::make_unique<UTL_continuable>())
{
}

gfx_transfer_encoder::~gfx_transfer_encoder()
{
    // Drops the one reference retain took per entry; an object retained twice is listed and
    // released twice.
    for (gfx_object* object : m_retained)
        object->release();
    m_retained.clear();
    m_completion.reset();
}

void gfx_transfer_encoder::retain(gfx_object* object)
{
    if (!object)
        return;
    // Appended before the reference is taken, so a failed append never leaves a reference nobody drops.
    m_retained.push_back(object);
    object->add_reference();
}

void gfx_transfer_encoder::on_complete(UTL_continuation&& continuation)
{
    m_completion->add_continuation(std::move(continuation));
}
