/*
 * Both start logged out, at the main menu with no client.
 */
#include "accounts/login_state.h"

state currentwindow = main_menu;
std::string current_client;
