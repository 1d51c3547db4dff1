#include "accounts/userprofile.h"

void copy_account(const userprofile& from, userprofile& to) {
  to.user_fname = from.user_fname;
  to.user_password = from.user_password;
  to.user_place = from.user_place;
  to.ticket_price = from.ticket_price;
  to.user_numtick = from.user_numtick;
}
