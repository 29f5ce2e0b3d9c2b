#pragma once
// The buffer classes in outline: the buffer interface, the memory-resource base and the static buffer, so that
// factories and handles can name them. A buffer interface is not itself counted: handles to it count the object
// behind it, which it names through object_base().

#include "core/gfx/gfx_object.h"
#include "core/thread/UTL_continuation.h"

#include <string_view>

class gfx_buffer {
public:
    virtual ~gfx_buffer() = default;
    // The counted object behind the interface.
    virtual gfx_object* object_base() = 0;
};

// Every resource that owns device or host memory.
class gfx_memory_resource : public gfx_resource {
public:
    using gfx_resource::gfx_resource;
};

// A buffer whose storage the back end allocates once; completes when its contents are on the device.
class gfx_buffer_static : public gfx_buffer, public gfx_memory_resource, public UTL_continuable {
public:
    gfx_buffer_static(gfx_logical_device* device, std::string_view name)
        : gfx_memory_resource(device, name)
    {
    }
    gfx_object* object_base() override { return this; }
};
