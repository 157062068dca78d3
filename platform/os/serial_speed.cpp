// The speeds of a serial line that the terminal interface has no constant for (3,600, 7,200 and
// 28,800 bits per second), set through the kernel's own terminal structure. Its header clashes with
// the C library's <termios.h>, so it lives alone here.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace kelp {

bool SetOtherSerialSpeed(int descriptor, int32_t speed) {
  struct termios2 t;
  if (::ioctl(descriptor, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~tcflag_t(CBAUD);
  t.c_cflag |= BOTHER;
  t.c_cflag &= ~tcflag_t(CBAUD << IBSHIFT);
  t.c_cflag |= tcflag_t(BOTHER) << IBSHIFT;
  t.c_ispeed = speed_t(speed);
  t.c_ospeed = speed_t(speed);
  return ::ioctl(descriptor, TCSETS2, &t) == 0;
}

}  // namespace kelp
