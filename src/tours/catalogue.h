// The fixed catalogue of ten tour packages.
#pragma once

#include <optional>
#include <string_view>

// Clears the screen and prints the price list.
void ShowBrochure();

// The price of the package whose code equals code exactly, case included.
std::optional<float> price_for_code(std::string_view code);

// Whether code equals one of the ten tour codes exactly.
bool is_tour_code(std::string_view code);
