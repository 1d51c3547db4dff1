// Who is logged in. current_client is non-empty exactly while currentwindow is
// login_system: a successful login sets both, a logout clears both.
#pragma once

#include <string>

enum state { main_menu = 0, login_system = 1 };

extern state currentwindow;
extern std::string current_client;
