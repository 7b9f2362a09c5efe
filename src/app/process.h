// What the process sets up for itself before anything else runs.
#pragma once

namespace hollenby {

void PrepareProcess();

}  // namespace hollenby
