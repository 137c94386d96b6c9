#pragma once
// What g++ 12 gets wrong that this code works around, all in one place. Each
// entry: the fault, where it bites, what the code does instead, when it can go.
// Whether one is still needed: drop it and build with HARBOLITE_WERROR=ON, both
// the plain build and ./scripts/sanitizers (and run the tests: some faults show
// at run time, not as warnings).
//
// 1. Frame delete taken for a mismatch (-Wmismatched-new-delete).
//    Asio allocates an awaitable's frame with its aligned operator new and frees
//    it through the frame's sized operator delete. Once both are inlined into a
//    coroutine ramp, g++ 12 takes them for a mismatched pair: a false positive.
//    Bites in: server/routes/chunked.cpp, server/routes/upload.cpp in the
//    sanitizer build (g++ 12.2's plain -O2 build does not inline that far
//    there), and http/connection.cpp's request coroutine in every build.
//    Instead: HARBOLITE_GCC12_FRAME_DELETE_WARNING_OFF, for the whole file,
//    after its includes.
//    Goes: when those files build warning-free without it under ASan.
//
// 2. Lambdas and by-value callables inside co_await.
//    g++ 12 mishandles a lambda temporary written in the operand of co_await,
//    and a callable taken by value into a coroutine frame.
//    Bites in: every hop to a pool (http/runtime.hpp) and its callers.
//    Instead: runtime::blocking_on is no coroutine itself and takes the
//    callable by forwarding reference; callers name the lambda first and pass
//    the name (`auto verify = [&] {...}; co_await runtime::blocking_on(pool,
//    verify);`), or a small named struct with operator().
//    Goes: with a compiler whose coroutines keep such temporaries alive for
//    the whole co_await; then lambdas may be written in place.
//
// 3. Temporaries in the operand of co_await.
//    Treated as 2 for any temporary built in the awaited expression (an
//    argument string, an operator|| of two awaitables).
//    Bites in: server/routes/sync.cpp.
//    Instead: the awaitable is a named local, awaited as `co_await
//    std::move(name)`.
//    Goes: with 2.
//
// 4. Partial designated initialisers (-Wmissing-field-initializers).
//    g++ 12 warns for a designated initialiser that leaves members to their
//    defaults, which is the point of naming only some of them.
//    Bites in: tests/unit/firewall_test.cpp.
//    Instead: HARBOLITE_GCC12_PARTIAL_DESIGNATED_INIT_OK, for the whole file.
//    Goes: with a g++ that no longer warns for designated initialisers.
//
// 5. Sanitizer builds.
//    With ASan's instrumentation, g++ 12 reports -Wmaybe-uninitialized and
//    -Wmismatched-new-delete in Beast's parser and Asio's coroutine frames
//    inlined into our code, which the plain build does not see.
//    Instead: under HARBOLITE_SANITIZE, CMakeLists.txt keeps both as warnings,
//    not errors (a compile option: no header can do that for every file).
//    Goes: when ./scripts/sanitizers builds with HARBOLITE_WERROR=ON without it.
//
// 6. The precompiled header in the window's layers.
//    With the shared precompiled header, g++ 12 reports false -Warray-bounds
//    faults in string copies of the GTK code.
//    Bites in: the desktop and shell layers (desktop/app.cpp, desktop/bridge.cpp
//    with g++ 12.2).
//    Instead: CMakeLists.txt builds those two layers without it (it unsets
//    HARBOLITE_LAYER_PCH_FROM before them).
//    Goes: when they build warning-free with it under HARBOLITE_WERROR=ON.

#if defined(__GNUC__)
#define HARBOLITE_GCC12_FRAME_DELETE_WARNING_OFF _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define HARBOLITE_GCC12_PARTIAL_DESIGNATED_INIT_OK _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")
#else
#define HARBOLITE_GCC12_FRAME_DELETE_WARNING_OFF
#define HARBOLITE_GCC12_PARTIAL_DESIGNATED_INIT_OK
#endif
