/*
 * Builds the table of driver entry points by asking one VkDevice for each function by its name.
 * gfx_vk_device_command_functions runs the load on its first request for a device and keeps the
 * result on the heap, and command pool sets then hold a pointer to that copy. Pools and their
 * buffers are created, reset and destroyed through it, so a pointer missing here shows up only
 * when a caller uses it.
 */
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"

namespace {

// One entry through the device's own dispatch; null when the device does not answer the name.
template <class Function> void load_entry(VkDevice device, Function& entry, const char* name)
{
    // The lookup returns a generic function pointer, so the cast restores the signature taken from
    // the table member. The compiler can't check that the string names the same function: a
    // mismatched pair would compile and then call the driver with the wrong arguments.
    entry = reinterpret_cast<Function>(vkGetDeviceProcAddr(device, name));
}

}

// gfx_vk_device_command_functions calls this while holding s_functions_lock, a non-recursive
// mutex, so nothing in here may ask for a device's table again.
gfx_vk_command_functions gfx_vk_load_command_functions(VkDevice device)
{
    gfx_vk_command_functions functions;
    // Each member has its own PFN type, so the lambda is generic, and it takes the member by
    // reference so that the pointer lands in the table.
    auto load = [device](auto& entry, const char* name) { load_entry(device, entry, name); };
    load(functions.vkCreateCommandPool, "vkCreateCommandPool");
    load(functions.vkDestroyCommandPool, "vkDestroyCommandPool");
    load(functions.vkResetCommandPool, "vkResetCommandPool");
    load(functions.vkAllocateCommandBuffers, "vkAllocateCommandBuffers");
    load(functions.vkFreeCommandBuffers, "vkFreeCommandBuffers");
    load(functions.vkBeginCommandBuffer, "vkBeginCommandBuffer");
    load(functions.vkEndCommandBuffer, "vkEndCommandBuffer");
    // This belongs to VK_EXT_debug_utils, an instance extension, so whether it is present follows
    // the instance's extensions rather than the device's.
    load(functions.vkSetDebugUtilsObjectNameEXT, "vkSetDebugUtilsObjectNameEXT");
    load(functions.vkCmdPipelineBarrier, "vkCmdPipelineBarrier");
    load(functions.vkCmdSetEvent, "vkCmdSetEvent");
    load(functions.vkCmdResetEvent, "vkCmdResetEvent");
    load(functions.vkCmdBindPipeline, "vkCmdBindPipeline");
    load(functions.vkCmdBindVertexBuffers, "vkCmdBindVertexBuffers");
    load(functions.vkCmdBindIndexBuffer, "vkCmdBindIndexBuffer");
    load(functions.vkCmdBindDescriptorSets, "vkCmdBindDescriptorSets");
    load(functions.vkCmdPushDescriptorSetWithTemplateKHR, "vkCmdPushDescriptorSetWithTemplateKHR");
    load(functions.vkCmdBindDescriptorBuffersEXT, "vkCmdBindDescriptorBuffersEXT");
    load(functions.vkCmdSetDescriptorBufferOffsetsEXT, "vkCmdSetDescriptorBufferOffsetsEXT");
    load(functions.vkCmdSetViewport, "vkCmdSetViewport");
    load(functions.vkCmdSetScissor, "vkCmdSetScissor");
    load(functions.vkCmdSetDepthBias, "vkCmdSetDepthBias");
    load(functions.vkCmdSetBlendConstants, "vkCmdSetBlendConstants");
    load(functions.vkCmdSetStencilReference, "vkCmdSetStencilReference");
    load(functions.vkCmdSetStencilCompareMask, "vkCmdSetStencilCompareMask");
    load(functions.vkCmdSetStencilWriteMask, "vkCmdSetStencilWriteMask");
    // The EXT spellings are looked up as such: Vulkan 1.3 has the same commands in core under
    // names without the suffix, which are separate strings to the loader.
    load(functions.vkCmdSetPrimitiveTopologyEXT, "vkCmdSetPrimitiveTopologyEXT");
    load(functions.vkCmdSetDepthTestEnableEXT, "vkCmdSetDepthTestEnableEXT");
    load(functions.vkCmdSetDepthWriteEnableEXT, "vkCmdSetDepthWriteEnableEXT");
    load(functions.vkCmdSetStencilTestEnableEXT, "vkCmdSetStencilTestEnableEXT");
    load(functions.vkCmdSetStencilOpEXT, "vkCmdSetStencilOpEXT");
    load(functions.vkCmdDraw, "vkCmdDraw");
    load(functions.vkCmdDrawIndexed, "vkCmdDrawIndexed");
    load(functions.vkCmdDrawIndirect, "vkCmdDrawIndirect");
    load(functions.vkCmdDrawIndexedIndirect, "vkCmdDrawIndexedIndirect");
    load(functions.vkCmdDispatch, "vkCmdDispatch");
    load(functions.vkCmdBeginRenderPass, "vkCmdBeginRenderPass");
    load(functions.vkCmdEndRenderPass, "vkCmdEndRenderPass");
    // Here the core 1.3 names are used, without the KHR suffix of the dynamic rendering extension.
    load(functions.vkCmdBeginRendering, "vkCmdBeginRendering");
    load(functions.vkCmdEndRendering, "vkCmdEndRendering");
    load(functions.vkCmdClearAttachments, "vkCmdClearAttachments");
    load(functions.vkCmdClearColorImage, "vkCmdClearColorImage");
    load(functions.vkCmdClearDepthStencilImage, "vkCmdClearDepthStencilImage");
    load(functions.vkCmdResolveImage, "vkCmdResolveImage");
    load(functions.vkCmdBeginDebugUtilsLabelEXT, "vkCmdBeginDebugUtilsLabelEXT");
    load(functions.vkCmdEndDebugUtilsLabelEXT, "vkCmdEndDebugUtilsLabelEXT");
    load(functions.vkCmdCopyBuffer, "vkCmdCopyBuffer");
    load(functions.vkCmdCopyImage, "vkCmdCopyImage");
    load(functions.vkCmdCopyBufferToImage, "vkCmdCopyBufferToImage");
    load(functions.vkCmdCopyImageToBuffer, "vkCmdCopyImageToBuffer");
    load(functions.vkCmdBlitImage, "vkCmdBlitImage");
    load(functions.vkCmdFillBuffer, "vkCmdFillBuffer");
    load(functions.vkCmdUpdateBuffer, "vkCmdUpdateBuffer");
    load(functions.vkCmdResetQueryPool, "vkCmdResetQueryPool");
    load(functions.vkCmdWriteTimestamp, "vkCmdWriteTimestamp");
    load(functions.vkCmdBeginQuery, "vkCmdBeginQuery");
    load(functions.vkCmdEndQuery, "vkCmdEndQuery");
    load(functions.vkCmdCopyQueryPoolResults, "vkCmdCopyQueryPoolResults");
    // Returned by value, so the caller decides where the table lives and how long.
    return functions;
}
