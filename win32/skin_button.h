#pragma once
// The skin's bitmaps and the five owner-drawn buttons drawn from them. Each
// button shows its normal bitmap stretched over it, its hover bitmap while the
// pointer moves over it (mouse tracking) and the normal one again when the
// pointer leaves; pressing it does not change its look. A button with the
// keyboard focus gets a dotted focus rectangle once the keyboard is used.
#include <windows.h>

#include <array>
#include <string>

struct SkinButton {
  HBITMAP normal = nullptr;
  HBITMAP hover = nullptr;
  WNDPROC previous = nullptr; // the button's procedure before the hover one
  TRACKMOUSEEVENT tracking{};
  bool hovered = false;
};

// In the order of kLauncherButtons.
extern std::array<SkinButton, 5> skinButtons;
// The background, loaded by start-up.
extern HBITMAP backgroundBitmap;

// Loads a Windows bitmap file (a path relative to the game folder) at its own
// size with LoadImageW. Null on failure, with the reason in lastSystemError().
HBITMAP loadSkinBitmap(const std::string &windowsPath);

// Loads the ten button bitmaps from SKINPATH in their order; the first that
// does not load is a fatal error with its own message.
void loadButtonBitmaps(const std::string &skinPath);

// Makes button INDEX of kLauncherButtons as a child of PARENT at X, Y, W, H
// (not yet shown).
HWND createSkinButton(HWND parent, size_t index, int x, int y, int w, int h);

// Installs the hover procedure and mouse tracking on the five buttons.
void installHover();

// Draws button INDEX for the main window's WM_DRAWITEM.
void drawSkinButton(size_t index, const DRAWITEMSTRUCT &item);

// Stretches BITMAP over the whole of BUTTON into DC, copying its pixels
// unchanged.
void drawSkinBitmap(HDC dc, HWND button, HBITMAP bitmap);

// The index in kLauncherButtons of the button with control ID, or -1.
int skinButtonIndex(int id);

// Shows the normal bitmap again on every hovered button but EXCEPT: the
// pointer is elsewhere (a move seen by another window), whether or not the
// system has reported the leave yet.
void leaveSkinButtons(HWND except = nullptr);

// Frees the background and the ten button bitmaps.
void freeSkinBitmaps();
