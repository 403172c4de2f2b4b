#pragma once

// Called by the platform's load and unload notifications of our own module.
namespace orvelapi::runtime {

void on_process_attach();
// orvelapi is being freed while the process goes on: the vendor libraries it
// loaded are freed with it, so that the devices they drive are released.
void on_unload();

}  // namespace orvelapi::runtime
