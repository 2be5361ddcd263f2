/*
 * Pins how a shoot's stored path becomes a folder under a root, and how a shoot title is cut down
 * to its first part.
 */
#include "services/records/shoot_folder.hpp"

#include <gtest/gtest.h>

namespace {

using services::shoot_folder::ShootLayout;

TEST(SourceRelativePath, KeepsTheWholePathOrOnlyItsLastFolder)
{
    using services::shoot_folder::source_relative_path;
    EXPECT_EQ(source_relative_path("/Shoots/2024/12 Oak St/", "", "/root", ShootLayout::in_source),
              "/root/Source/12 Oak St");
    EXPECT_EQ(source_relative_path("/Shoots/2024/12 Oak St/", "", "/root", ShootLayout::full_path),
              "/root/Shoots/2024/12 Oak St/");
    EXPECT_EQ(source_relative_path("", "/Folder/A", "/root", ShootLayout::full_path), "/root/Folder/A");
    // A last component of ".." yields an empty folder name, so the result stays under Source.
    EXPECT_EQ(source_relative_path("/x/..", "", "/root", ShootLayout::in_source), "/root/Source/");
}

TEST(ShortName, TakesTextBeforeDashAndComma)
{
    using services::shoot_folder::short_name;
    EXPECT_EQ(short_name("  12 Oak St - Smith, Springfield"), "12 Oak St");
    EXPECT_EQ(short_name("12 Oak St, Springfield - A"), "12 Oak St");
    // A dash without spaces around it is part of the name and cuts nothing.
    EXPECT_EQ(short_name("Oak-Street"), "Oak-Street");
    EXPECT_EQ(short_name(""), "");
}

} // namespace
