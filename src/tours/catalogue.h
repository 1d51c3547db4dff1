// The fixed catalogue of ten tour packages.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

// Clears the screen and prints the price list.
void ShowBrochure();

// The price of the package whose code equals code exactly, case included.
std::optional<float> price_for_code(std::string_view code);

// The ten tour codes, in the brochure's order.
std::vector<std::string_view> tour_codes();

// Whether code equals one of the ten tour codes exactly.
bool is_tour_code(std::string_view code);

// The name of the package whose code equals code exactly; empty for none.
std::string_view package_name(std::string_view code);
