/*
 * Each query tests its std::function member before calling it, because calling an empty
 * std::function throws; the fallback is null or an empty string.
 */
#include "core/thread/runtime_services.h"

UTL_frame_device* UTL_current_frame_device()
{
    const auto services = UTL_services<runtime_services>::get();
    return services->current_frame_device ? services->current_frame_device() : nullptr;
}

std::string UTL_current_device_description()
{
    const auto services = UTL_services<runtime_services>::get();
    return services->current_device_description ? services->current_device_description() : std::string();
}
