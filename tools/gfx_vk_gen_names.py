#!/usr/bin/env python3
"""Writes core/gfx/Vulkan/gfx_vk_names_tables.cpp: the names of the Vulkan values that the renderer's log lines
and alerts print, taken from the Vulkan registry (vk.xml) of the headers the build uses.

    tools/gfx_vk_gen_names.py [--registry /usr/share/vulkan/registry/vk.xml] [--output FILE] [--check]

The output is committed, so a build needs neither Python nor the registry. Run the script again after the Vulkan
headers change; --check exits with 1 when the committed file differs from what the registry gives.

Values are written as numbers, not as the headers' enumerant names, so that enumerants of platform and provisional
extensions (which the headers declare only under their own macros) are named too. Aliases are left out: every value
keeps the name it was first given (the core name before an extension's, the first extension's before a later one).
"""

import argparse
import sys
import xml.etree.ElementTree as ET

# Single-valued enumerations: the function's name and the enumeration's type.
VALUE_ENUMS = [
    ("gfx_vk_result_name", "VkResult"),
    ("gfx_vk_format_name", "VkFormat"),
    ("gfx_vk_image_layout_name", "VkImageLayout"),
    ("gfx_vk_descriptor_type_name", "VkDescriptorType"),
    ("gfx_vk_present_mode_name", "VkPresentModeKHR"),
    ("gfx_vk_object_type_name", "VkObjectType"),
]

# Flag-bit enumerations whose sets log lines print: the function that names one bit, and the flag-bits type.
BIT_ENUMS = [
    ("gfx_vk_queue_flag_bit_name", "VkQueueFlagBits"),
    ("gfx_vk_surface_transform_flag_bit_name", "VkSurfaceTransformFlagBitsKHR"),
    ("gfx_vk_debug_severity_flag_bit_name", "VkDebugUtilsMessageSeverityFlagBitsEXT"),
    ("gfx_vk_debug_type_flag_bit_name", "VkDebugUtilsMessageTypeFlagBitsEXT"),
    ("gfx_vk_memory_heap_flag_bit_name", "VkMemoryHeapFlagBits"),
    ("gfx_vk_memory_property_flag_bit_name", "VkMemoryPropertyFlagBits"),
]

EXTENSION_BASE = 1000000000
EXTENSION_BLOCK = 1000


def for_vulkan(element, attribute):
    value = element.get(attribute)
    return value is None or "vulkan" in value.split(",")


def enum_value(enum, extension_number):
    """The numeric value of an <enum> element, or None for an alias."""
    if enum.get("alias") is not None:
        return None
    if enum.get("value") is not None:
        text = enum.get("value").rstrip("ULF").strip("()")
        return int(text, 0)
    if enum.get("bitpos") is not None:
        return 1 << int(enum.get("bitpos"))
    if enum.get("offset") is not None:
        number = int(enum.get("extnumber", extension_number))
        value = EXTENSION_BASE + (number - 1) * EXTENSION_BLOCK + int(enum.get("offset"))
        return -value if enum.get("dir") == "-" else value
    return None


def collect(registry):
    """Type name -> list of (value, name) in registry order, aliases and repeated values left out."""
    wanted = {t for _, t in VALUE_ENUMS} | {t for _, t in BIT_ENUMS}
    tables = {t: [] for t in wanted}
    seen_values = {t: set() for t in wanted}
    seen_names = set()

    def add(type_name, value, name):
        if type_name not in tables or value is None or name in seen_names:
            return
        if value in seen_values[type_name]:
            return
        seen_names.add(name)
        seen_values[type_name].add(value)
        tables[type_name].append((value, name))

    for enums in registry.findall("enums"):
        type_name = enums.get("name")
        if type_name not in tables:
            continue
        for enum in enums.findall("enum"):
            if for_vulkan(enum, "api"):
                add(type_name, enum_value(enum, 0), enum.get("name"))

    for feature in registry.findall("feature"):
        if not for_vulkan(feature, "api"):
            continue
        for require in feature.findall("require"):
            for enum in require.findall("enum"):
                if enum.get("extends") and for_vulkan(enum, "api"):
                    add(enum.get("extends"), enum_value(enum, 0), enum.get("name"))

    for extension in registry.find("extensions").findall("extension"):
        if not for_vulkan(extension, "supported"):
            continue
        number = int(extension.get("number"))
        for require in extension.findall("require"):
            if not for_vulkan(require, "api"):
                continue
            for enum in require.findall("enum"):
                if enum.get("extends") and for_vulkan(enum, "api"):
                    add(enum.get("extends"), enum_value(enum, number), enum.get("name"))
    return tables


def single_bit(value):
    return value > 0 and (value & (value - 1)) == 0


def generate(registry_path):
    registry = ET.parse(registry_path).getroot()
    tables = collect(registry)
    header_version = ""
    for type_element in registry.find("types").findall("type"):
        name = type_element.find("name")
        if name is not None and name.text == "VK_HEADER_VERSION":
            header_version = "".join(type_element.itertext()).split()[-1]
    out = []
    out.append("// Generated by tools/gfx_vk_gen_names.py from the Vulkan registry (header version %s); "
               "do not edit." % header_version)
    out.append("// The value tables follow the registry's order; the bit tables go from the lowest bit up.")
    out.append("")
    out.append('#include "core/gfx/Vulkan/gfx_vk_names_tables.h"')
    out.append("")
    out.append('#include "core/gfx/Vulkan/gfx_vk_names.h"')
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    for function, type_name in VALUE_ENUMS:
        out.append("const char* %s(%s value)" % (function, type_name))
        out.append("{")
        out.append("    switch (static_cast<int64_t>(value)) {")
        for value, name in tables[type_name]:
            out.append("    case %d:" % value)
            out.append('        return "%s";' % name)
        out.append("    default:")
        out.append('        return "Unhandled %s";' % type_name)
        out.append("    }")
        out.append("}")
        out.append("")
    for function, type_name in BIT_ENUMS:
        out.append("const char* %s(uint32_t bit)" % function)
        out.append("{")
        out.append("    switch (bit) {")
        for value, name in sorted(v for v in tables[type_name] if single_bit(v[0])):
            out.append("    case 0x%xu:" % value)
            out.append('        return "%s";' % name)
        out.append("    default:")
        out.append("        return nullptr;")
        out.append("    }")
        out.append("}")
        out.append("")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--registry", default="/usr/share/vulkan/registry/vk.xml")
    parser.add_argument("--output", default="core/gfx/Vulkan/gfx_vk_names_tables.cpp")
    parser.add_argument("--check", action="store_true", help="compare with the output file instead of writing it")
    args = parser.parse_args()
    text = generate(args.registry)
    if args.check:
        try:
            with open(args.output, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            print("%s differs from what %s gives" % (args.output, args.registry), file=sys.stderr)
            return 1
        return 0
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
