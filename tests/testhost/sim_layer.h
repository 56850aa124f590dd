// Start and stop of the frame's layer record under the simulated machine (host_start does both when
// needed). Call from the machine's main thread, after the machine is booted and before it is shut down.
#pragma once

namespace th {
bool sim_layer_start();
void sim_layer_stop();
}  // namespace th
