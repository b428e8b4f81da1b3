/* A client written in C that knows Veyra only by its public header: the
 * header compiles as C, and the plain name, the underscore name and the
 * stdcall twin of a function reach the same entry point. The program runs on
 * the simulator's default boards and exits 0 when every check holds. */
#include "veyra.h"
#include "tests/support/CCheck.h"

/* The underscore name has no declaration of its own in the header. */
extern VEYRA_EXPORT uint32_t VEYRA_CALL _PIO_In32(uint64_t iBoard, uint32_t Offset);
extern VEYRA_EXPORT TResultCode VEYRA_CALL _ADC_AcquireEnd(uint64_t iBoard, uint32_t iSequencer);

int main(void) {
  const uint32_t clockRate = 0x0C;
  CHECK(PIO_In32(0, clockRate) == 10000000u);
  CHECK(_PIO_In32(0, clockRate) == 10000000u);
  CHECK(VBPIO_In32(0, clockRate) == 10000000u);
  /* Not acquiring: each form gives the same refusal. */
  CHECK(ADC_AcquireEnd(0, 0) == 21u);
  CHECK(_ADC_AcquireEnd(0, 0) == 21u);
  CHECK(VBADC_AcquireEnd(0, 0) == 21u);
  /* A board index beyond the table, in its high word. */
  CHECK(VBADC_AcquireEnd((uint64_t)1 << 32, 0) == 1413u);
  return 0;
}
