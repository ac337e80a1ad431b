/* GNUstep's headers include this runtime header whenever the compiler has
 * blocks; the GNU runtime installed here does not ship it, while the blocks
 * runtime library provides the same declarations in <Block.h>. */
#include <Block.h>
