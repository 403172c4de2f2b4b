// The guard around a call into vendor code on 64-bit Windows.
//
// On x64 the system finds exception handlers through each function's unwind
// table: it walks the stack outwards from the faulting instruction and asks
// each frame's handler in turn, so an exception that the vendor code handles
// itself never gets further than the vendor's own frames. The guard is one
// more frame, orvelapi_guarded_call, whose handler takes whatever reaches
// it, records it and resumes that frame at its landing, which returns as if
// the call had ended. mingw-w64's g++ has no __try/__except, hence the frame
// is written in assembly with its unwind table.
//
// The handler does not unwind the frames in between: unwinding would run
// the vendor's cleanups, and a vendor runtime's cleanups cannot be trusted
// with an exception that no frame of its own catches. libgcc, for one,
// answers the unwinding of a C++ exception by starting an unwinding of its
// own towards each landing pad, whose resumption then heads for a target
// that its search never recorded. Skipping the cleanups leaves the vendor's
// state as it was at the fault, which is why its library is retired.
#include <malloc.h>
#include <windows.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "platform/platform_windows_text.hpp"

namespace orvelapi::runtime::platform {

// What the handler takes from the exception record, before the unwinding
// overwrites the stack the record lies on.
struct GuardCaught {
  DWORD code;
  ULONG_PTR address;
  DWORD parameter_count;
  std::array<ULONG_PTR, 2> parameters;
};

}  // namespace orvelapi::runtime::platform

extern "C" {
// 0 when body returned, 1 when an exception left it unhandled.
int orvelapi_guarded_call(void (*body)(void*), void* context, orvelapi::runtime::platform::GuardCaught* caught);
extern const char orvelapi_guard_landing[];
EXCEPTION_DISPOSITION orvelapi_guard_handler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                             DISPATCHER_CONTEXT* dispatcher);
}

// The frame keeps every register the calling convention asks a function to
// preserve, as setjmp does, so that the way back after an unwinding does not
// depend on how well the vendor code's own unwind tables describe it. Its
// layout after the prologue, from the stack pointer: 32 bytes of home space
// for body, the GuardCaught pointer at 32, MXCSR at 40, the x87 control word
// at 44, xmm6 to xmm15 from 48 to 208; then the eight pushed registers.
// The control words are put back only after an exception: a vendor library
// may set them on purpose in a call that returns normally. fninit first
// empties the x87 register stack and clears its pending exceptions, which
// the interrupted vendor code may have left behind.
asm(R"(
    .text
    .globl orvelapi_guarded_call
    .def orvelapi_guarded_call; .scl 2; .type 32; .endef
    .seh_proc orvelapi_guarded_call
orvelapi_guarded_call:
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rdi
    .seh_pushreg %rdi
    pushq %rsi
    .seh_pushreg %rsi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    subq $216, %rsp
    .seh_stackalloc 216
    movaps %xmm6, 48(%rsp)
    .seh_savexmm %xmm6, 48
    movaps %xmm7, 64(%rsp)
    .seh_savexmm %xmm7, 64
    movaps %xmm8, 80(%rsp)
    .seh_savexmm %xmm8, 80
    movaps %xmm9, 96(%rsp)
    .seh_savexmm %xmm9, 96
    movaps %xmm10, 112(%rsp)
    .seh_savexmm %xmm10, 112
    movaps %xmm11, 128(%rsp)
    .seh_savexmm %xmm11, 128
    movaps %xmm12, 144(%rsp)
    .seh_savexmm %xmm12, 144
    movaps %xmm13, 160(%rsp)
    .seh_savexmm %xmm13, 160
    movaps %xmm14, 176(%rsp)
    .seh_savexmm %xmm14, 176
    movaps %xmm15, 192(%rsp)
    .seh_savexmm %xmm15, 192
    .seh_endprologue
    movq %r8, 32(%rsp)
    stmxcsr 40(%rsp)
    fnstcw 44(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    xorl %eax, %eax
    jmp 1f
    .globl orvelapi_guard_landing
orvelapi_guard_landing:
    cld
    ldmxcsr 40(%rsp)
    fninit
    fldcw 44(%rsp)
1:
    movaps 48(%rsp), %xmm6
    movaps 64(%rsp), %xmm7
    movaps 80(%rsp), %xmm8
    movaps 96(%rsp), %xmm9
    movaps 112(%rsp), %xmm10
    movaps 128(%rsp), %xmm11
    movaps 144(%rsp), %xmm12
    movaps 160(%rsp), %xmm13
    movaps 176(%rsp), %xmm14
    movaps 192(%rsp), %xmm15
    addq $216, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rsi
    popq %rdi
    popq %rbx
    popq %rbp
    retq
    .seh_handler orvelapi_guard_handler, @except
    .seh_endproc
)");

// Called while the system looks for a handler, only for exceptions that no
// frame nearer to the fault has taken. It resumes the guard frame at its
// landing with 1 in eax and does not return. The frame is the stack pointer
// that the frame's prologue left, and the landing takes every register the
// caller needs from the frame itself, so the rest of the context does not
// matter. RtlRestoreContext is how the system's own unwinding ends: it
// leaves behind the dispatcher's frames as an unwinding would.
extern "C" EXCEPTION_DISPOSITION orvelapi_guard_handler(EXCEPTION_RECORD* record, void* frame, CONTEXT* /*context*/,
                                                        DISPATCHER_CONTEXT* /*dispatcher*/) {
  if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0) {
    return ExceptionContinueSearch;
  }
  auto* caught = *reinterpret_cast<orvelapi::runtime::platform::GuardCaught**>(static_cast<char*>(frame) + 32);
  caught->code = record->ExceptionCode;
  caught->address = reinterpret_cast<ULONG_PTR>(record->ExceptionAddress);
  caught->parameter_count = record->NumberParameters;
  for (std::size_t i = 0; i < caught->parameters.size() && i < record->NumberParameters; ++i) {
    caught->parameters[i] = record->ExceptionInformation[i];
  }
  CONTEXT landing;
  RtlCaptureContext(&landing);
  landing.Rsp = reinterpret_cast<DWORD64>(frame);
  landing.Rip = reinterpret_cast<DWORD64>(orvelapi_guard_landing);
  landing.Rax = 1;
  RtlRestoreContext(&landing, nullptr);
  return ExceptionContinueSearch;
}

namespace orvelapi::runtime::platform {
namespace {

// "FaultyVendor.dll+0x1382", or empty when no module holds the address.
std::string module_and_offset(ULONG_PTR address) {
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(address), &module) == 0) {
    return {};
  }
  // However deep its folder, and in UTF-8 as every other path.
  const std::wstring path = windows_text::module_file(module);
  const std::string name = windows_text::narrow(path.substr(path.find_last_of(L"\\/") + 1));
  std::array<char, 32> offset{};
  std::snprintf(offset.data(), offset.size(), "+0x%" PRIXPTR,
                static_cast<std::uintptr_t>(address - reinterpret_cast<ULONG_PTR>(module)));
  return name + offset.data();
}

std::string hex_address(ULONG_PTR address) {
  std::array<char, 24> text{};
  std::snprintf(text.data(), text.size(), "0x%016" PRIXPTR, static_cast<std::uintptr_t>(address));
  return text.data();
}

// "exception 0xC0000005 (access violation writing 0x0000000000000000) at
// 0x000000038F321382 in FaultyVendor.dll+0x1382"
std::string describe(const GuardCaught& caught) {
  std::array<char, 32> code{};
  std::snprintf(code.data(), code.size(), "0x%08lX", static_cast<unsigned long>(caught.code));
  std::string text = "exception " + std::string(code.data());
  if (const char* kind = windows_text::exception_kind(caught.code)) {
    text += " (";
    text += kind;
    const bool memory = caught.code == EXCEPTION_ACCESS_VIOLATION || caught.code == EXCEPTION_IN_PAGE_ERROR;
    if (memory && caught.parameter_count >= 2) {
      const ULONG_PTR access = caught.parameters[0];
      text += access == 0 ? " reading " : access == 1 ? " writing " : " executing ";
      text += hex_address(caught.parameters[1]);
    }
    text += ")";
  }
  text += " at " + hex_address(caught.address);
  const std::string where = module_and_offset(caught.address);
  text += where.empty() ? " outside any module" : " in " + where;
  return text;
}

}  // namespace

std::optional<Fault> call_guarded(void (*body)(void*), void* context) {
  GuardCaught caught{};
  if (orvelapi_guarded_call(body, context, &caught) == 0) {
    return std::nullopt;
  }
  std::string description = describe(caught);
  // The overflow used up the stack's guard page: without a new one, the
  // next overflow on this thread would end the process.
  if (caught.code == EXCEPTION_STACK_OVERFLOW && _resetstkoflw() == 0) {
    description += "; the stack's guard page could not be restored";
  }
  return Fault{caught.code, caught.address, std::move(description)};
}

}  // namespace orvelapi::runtime::platform
