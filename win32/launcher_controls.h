#pragma once
// The launcher window's controls, published by start-up and the main window.
// Created and destroyed on the user-interface thread; the patch run reaches
// them only through window messages, so the handles are atomics.
#include <windows.h>

#include <array>
#include <atomic>

struct LauncherControls {
  std::atomic<HWND> mainWindow{nullptr};
  std::atomic<HWND> statusControl{nullptr};
  std::atomic<HWND> progressBar{nullptr};
  std::array<HWND, 5> buttons{}; // in the order of kLauncherButtons
  HWND notice = nullptr;
};

extern LauncherControls launcherControls;
