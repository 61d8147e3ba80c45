#pragma once
// The skin's bitmaps and the five buttons drawn from them. Each button shows
// its normal bitmap stretched over it, its hover bitmap while the pointer
// moves over it and the normal one again when the pointer leaves; pressing or
// focusing it does not change its look.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <array>
#include <string>

struct SkinButton {
  GdkPixbuf *normal = nullptr;
  GdkPixbuf *hover = nullptr;
  bool hovered = false;
  bool pressed = false;
};

// In the order of kLauncherButtons.
extern std::array<SkinButton, 5> skinButtons;
// The background, loaded by start-up.
extern GdkPixbuf *backgroundBitmap;

// Loads a Windows bitmap file at its own size. Null on failure, with the
// reason in lastSystemError().
GdkPixbuf *loadSkinBitmap(const std::string &windowsPath);

// Loads the ten button bitmaps from SKINPATH in their order; the first that
// does not load is a fatal error with its own message.
void loadButtonBitmaps(const std::string &skinPath);

// Makes button INDEX of kLauncherButtons; a click calls ONCLICK with its ID.
GtkWidget *createSkinButton(size_t index, void (*onClick)(int id));

// Stretches BITMAP over the whole of BUTTON, copying its pixels unchanged
// (nearest pixel, no smoothing).
void drawSkinBitmap(cairo_t *cr, GtkWidget *button, GdkPixbuf *bitmap);

// Frees the background and the ten button bitmaps.
void freeSkinBitmaps();
