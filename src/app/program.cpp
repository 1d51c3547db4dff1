#include "app/program.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "accounts/account_commands.h"
#include "accounts/login_state.h"
#include "app/options.h"
#include "app/store_choice.h"
#include "console/console.h"
#include "os/warn.h"
#include "tours/booking.h"
#include "tours/catalogue.h"
#include "tours/ticket_file.h"
#include "tours/ticket_status.h"

namespace {

void exit_system() {
  std::fputs("Exiting...\nBrought To You By the ZANDORIK team\n\nPress \"Enter/Return\" to exit", stdout);
  discard_pending_input();
  read_char();
}

struct MenuEntry {
  int number;
  void (*run)(AccountStore& accounts);
  // Entries that leave the client at this menu pause before it is drawn again.
  bool pause_after;
};

[[noreturn]] void exit_entry(AccountStore&) {
  exit_system();
  std::fflush(stdout);
  std::exit(0);
}

const MenuEntry kMainMenu[] = {
    {1, Adding_Client, false},
    {2, login_client, false},
    {3, [](AccountStore&) { ShowBrochure(); }, false},
    {4, exit_entry, false},
};

const MenuEntry kClientMenu[] = {
    {1, booking_ticket, true},
    {2, checking_ticket, true},
    {3, printing_ticket, true},
    {4, cancelling_ticket, true},
    {5, changing_pass, true},
    {6, [](AccountStore&) { logout_client(); }, true},
    {7, [](AccountStore&) { ShowBrochure(); }, true},
    {8, exit_entry, false},
};

template <std::size_t N>
void dispatch(const MenuEntry (&menu)[N], AccountStore& accounts) {
  std::optional<int32_t> choice = read_number();
  for (const MenuEntry& entry : menu) {
    if (choice && *choice == entry.number) {
      try {
        entry.run(accounts);
      } catch (const std::bad_alloc&) {
        // Every command changes nothing until its last step, so one that
        // runs out of memory has changed nothing.
        warn("not enough memory to do that");
        std::puts("Sorry, that cannot be done right now; nothing was changed");
      }
      if (entry.pause_after) {
        wait_for_key();
        clear_screen();
      }
      return;
    }
  }
  std::puts("Not a valid input at this stage");
}

void show_main_menu() {
  std::fputs(
      "\n\t\t\t\tAdd User - 1\n\t\t\t\tLogin User - 2\n\t\t\t\tBrochure - 3\n\t\t\t\tExit - 4\n\n"
      "\t\t\t\tEnter:",
      stdout);
}

void show_client_menu() {
  clear_screen();
  std::fputs("\n\t\t\t\t=========================", stdout);
  std::fputs("\n\t\t\t\tZANDORIK", stdout);
  std::puts("\n\t\t\t\t=========================");
  std::puts(
      "\n\t\t\t\tBook Package - 1\n\t\t\t\tCheck Ticket - 2\n\t\t\t\tPrint Ticket - 3\n"
      "\t\t\t\tCancel Ticket - 4\n\t\t\t\tChange Password - 5\n\t\t\t\tLogout User - 6\n"
      "\t\t\t\tBrochure - 7\n\t\t\t\tExit - 8");
}

}  // namespace

int run(int argc, char** argv) {
  start_console();
  // A core dump would hold what was typed, passwords included.
  struct rlimit no_core {
    0, 0
  };
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A save beyond the file-size limit is to fail and be reported like any
  // other failed save, not to end the program.
  signal(SIGXFSZ, SIG_IGN);
  if (argc > 1) {
    const int status = run_options(argc, argv);
    if (status != kRunDialogue) return status;
  }
  std::puts("\t\t\t**** || ZANDORIK || ****");
  std::fflush(stdout);
  std::unique_ptr<AccountStore> accounts = open_accounts(Unreadable::kRefuse);
  if (!accounts) return 1;
  for (;;) {
    if (currentwindow == main_menu) {
      show_main_menu();
      dispatch(kMainMenu, *accounts);
    } else {
      show_client_menu();
      dispatch(kClientMenu, *accounts);
    }
  }
}
