#include "core/files/kmap.h"
#include "core/files/resources.h"

#include <gtest/gtest.h>

// The test program embeds tests/fixtures/resources/ through the same build step as the program's resources.

TEST(resources, lookup_ignores_case_and_views_in_place)
{
    EXPECT_TRUE(resource_exists("Greeting.txt"));
    EXPECT_TRUE(resource_exists("GREETING.TXT"));
    EXPECT_TRUE(resource_exists("sub folder/data.bin"));
    EXPECT_FALSE(resource_exists("Greeting"));
    EXPECT_FALSE(resource_exists(""));

    uint32_t size = 1234;
    EXPECT_EQ(resource_load("missing.txt", size), nullptr);
    EXPECT_EQ(size, 1234u);
    const uint8_t* data = resource_load("sub folder/Data.bin", size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), std::string("\x00\x01\x02\xff", 4));

    kmap_class file("RESOURCE:greeting.txt");
    ASSERT_TRUE(file.is_open());
    std::string line;
    file.read_line(&line);
    EXPECT_EQ(line, "Hello from the resource table");
    EXPECT_EQ(file.path(), "RESOURCE:greeting.txt");

    file.open("RESOURCE:not embedded.txt");
    EXPECT_FALSE(file.is_open());
    file.open("RESOURCE:");
    EXPECT_FALSE(file.is_open());
}

TEST(resources, prefix)
{
    struct prefix_case {
        std::string path;
        bool want;
        std::string want_path;
    };
    const prefix_case cases[] = {
        { "RESOURCE:French.txt", true, "French.txt" },
        { "RESOURCE:", true, "" },
        { "RESOURCE", false, "RESOURCE" },
        { "resource:x", false, "resource:x" },
        { "/RESOURCE:x", false, "/RESOURCE:x" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = c.path;
        EXPECT_EQ(strip_resource_prefix(path), c.want);
        EXPECT_EQ(path, c.want_path);
    }
}
