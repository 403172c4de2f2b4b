#pragma once

// Called by the platform's load and unload notification of our own module.
namespace orvelapi::runtime {

void on_process_attach();
void on_process_detach();

}  // namespace orvelapi::runtime
