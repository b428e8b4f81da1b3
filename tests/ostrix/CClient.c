/* A client written in C that knows Ostrix only by its public header: the
 * header compiles as C, and every form of a name reaches the same function.
 * The program runs on the simulator's default card and exits 0 when every
 * check holds. */
#include "ostrix.h"
#include "tests/support/CCheck.h"

/* The underscore names have no declarations of their own in the header. */
extern OSTRIX_EXPORT TResultCode OSTRIX_CALL _QueryCardID(int32_t CardNum, uint32_t* pPID);
extern OSTRIX_EXPORT TResultCode OSTRIX_CALL _Ostrix_CloseDevice(int32_t CardNum);

int main(void) {
  uint32_t pid = 0;
  CHECK(GetNumCards() == 1);
  CHECK(QueryCardID(OSTRIX_CARD_ONLY, &pid) == 0 && pid == 0x8080u);
  pid = 0;
  CHECK(_QueryCardID(0, &pid) == 0 && pid == 0x8080u);
  pid = 0;
  CHECK(VBQueryCardID(OSTRIX_CARD_FIRST, &pid) == 0 && pid == 0x8080u);
  CHECK(QueryCardID(1, &pid) == 2u);
  /* One close by three names: the second and third find the slot free. */
  CHECK(Ostrix_CloseDevice(0) == 0u);
  CHECK(_Ostrix_CloseDevice(0) == 6u);
  CHECK(VBOstrix_CloseCard(0) == 6u);
  return 0;
}
