#pragma once
// The list command: the memory figures and every song on the player.

#include <string>
#include <vector>

#include "frontend/Console.h"

namespace voq {

class TPageSource;
class TVoqFilesystem;

// Returns the exit status. A damaged filesystem information ends list with a
// TFilesystemError once every slot is listed.
int RunListCommand(TConsole& console, TConsole& errors, TPageSource& pages);

// Writes "Memory free/total: <free>/<total> kb". A chain of free blocks that
// does not hold together shows as "?", and its damage (without DamagePrefix)
// is added to damage.
void WriteMemoryFigures(TConsole& console, const TVoqFilesystem& filesystem, std::vector<std::string>& damage);
// When damage names anything, throws the TFilesystemError that names it all.
void ThrowDamage(const std::vector<std::string>& damage);

}  // namespace voq
