/*
 * Fixes the order and the spelling of the photo categories, so that code walking `k_categories`
 * and JSON keyed by name agree.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace services {

// A photo's category; lists keyed by category use this order.
enum class Category : std::uint8_t { aerial = 0, interior = 1, exterior = 2 };

// Must name every enumerator, or `category_from_name` can't find the missing one.
inline constexpr std::array<Category, 3> k_categories = {Category::aerial, Category::interior,
                                                         Category::exterior};

constexpr std::string_view category_name(Category c)
{
    switch (c) {
    case Category::aerial:
        return "aerial";
    case Category::interior:
        return "interior";
    case Category::exterior:
        return "exterior";
    }
    // Reached only by a value cast from outside the enum.
    return "interior";
}

constexpr std::optional<Category> category_from_name(std::string_view name)
{
    for (Category c : k_categories) {
        if (category_name(c) == name) {
            return c;
        }
    }
    return std::nullopt;
}

} // namespace services
