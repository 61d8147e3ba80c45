#pragma once
// The progress bar, drawn with cairo so that the colours it is given show
// exactly: the background colour over the whole bar, the bar colour over the
// part done. Until colours are set it uses the system's.
#include "app/front_end.h"

#include <gtk/gtk.h>

GtkWidget *createProgressBar();
void setProgressBarColours(GtkWidget *bar, Rgb barColour, Rgb background);
void setProgressBarRange(GtkWidget *bar, int low, int high);
void setProgressBarPosition(GtkWidget *bar, int position);

// The colours the launcher gives the bar, sent again before each update of a
// download.
constexpr Rgb kProgressBarColour{250, 152, 9};
constexpr Rgb kProgressBackgroundColour{2, 2, 2};
