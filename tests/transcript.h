// The program's fixed screens and prompts, as the console receives them when
// output is redirected (a clear is a form feed, a pause is its prompt and a
// line break), and the keys typed for the common dialogues.
#pragma once

#include <string>

namespace transcript {

inline const std::string kBanner = "\t\t\t**** || ZANDORIK || ****\n";
inline const std::string kMainMenu =
    "\n\t\t\t\tAdd User - 1\n\t\t\t\tLogin User - 2\n\t\t\t\tBrochure - 3\n\t\t\t\tExit - 4\n\n"
    "\t\t\t\tEnter:";
inline const std::string kClientMenu =
    "\f\n\t\t\t\t=========================\n\t\t\t\tZANDORIK\n\t\t\t\t=========================\n"
    "\n\t\t\t\tBook Package - 1\n\t\t\t\tCheck Ticket - 2\n\t\t\t\tPrint Ticket - 3\n"
    "\t\t\t\tCancel Ticket - 4\n\t\t\t\tChange Password - 5\n\t\t\t\tLogout User - 6\n"
    "\t\t\t\tBrochure - 7\n\t\t\t\tExit - 8\n";
inline const std::string kBrochure =
    "\f\tPRICE LIST\n"
    "=============================\n"
    "1. AA - Isla Gigantis Tours - P 3000\n"
    "2. BB - Mag-Aso Falls Tours - P 5000\n"
    "3. CC - Mambukal Resort Tours - P 2000\n"
    "4. DD - Boracay Beach Resort - P 10000\n"
    "5. EE - Whispering Palms Island Resort - P 12000\n"
    "6. FF - La Vista Highlands - P 5000\n"
    "7. GG - Punta Bulata Resort & Spa - P 7000\n"
    "8. HH - Big BamBoo Beach Resort - P 8000\n"
    "9. II - Nature's Village Resort - P 12000\n"
    "10. JJ - Artistic Diving & Beach Resort - P 14000\n";
inline const std::string kPause = "Press any key to continue . . . \n";
// What follows every logged-in entry but Exit: a pause, then a clear.
inline const std::string kAfterEntry = kPause + "\f";
inline const std::string kInvalid = "Not a valid input at this stage\n";
inline const std::string kFarewell =
    "Exiting...\nBrought To You By the ZANDORIK team\n\nPress \"Enter/Return\" to exit";
inline const std::string kRegisterPrompts = "Enter Username or Email\nEnter password\n";
inline const std::string kLoginPrompts = "\n\n\t\tEnter Email/Username:\n\t\t\n\t\tEnter Password:\n\t\t";
inline const std::string kLoginOk = "\n\t\tLogin successful!\n" + kPause;
inline const std::string kNameTaken = "That email already exists\n";
inline const std::string kCodePrompt = "\nEnter place code (eg: AA, BB)\n";
inline const std::string kConfirmPrompt = "\nWould You Like to Confirm Booking?\n[1] - Yes\n[2] - No\n";
// The dialogue of a booking up to the count's prompt.
inline const std::string kBookingPrompts = kBrochure + kCodePrompt + kConfirmPrompt;
inline const std::string kCountPrompt = "Enter the number of tickets you want to book?\n";
inline const std::string kCancelFirst = "You must cancel your previous ticket before buying a new one\n";
// Printed when the input ends at a read.
inline const std::string kEndOfInput = "\n";

// Typed input for the common dialogues. Exit from either menu answers the
// farewell's prompt too.
inline const std::string kExit = "4\n\n";
inline const std::string kExitLoggedIn = "8\n\n";
inline const std::string kLogout = "6\n\n";
inline std::string register_keys(const std::string& name, const std::string& password) {
  return "1\n" + name + "\n" + password + "\n";
}
inline std::string login_keys(const std::string& name, const std::string& password) {
  return "2\n" + name + "\n" + password + "\n";
}

}  // namespace transcript
