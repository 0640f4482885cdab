#pragma once

#include <QImage>

// Runs the live-preview benchmark on the photo and prints its table; true when
// every change was repainted within one frame.
bool RunPreviewBenchmark(int argc, char** argv, const QImage& photo);
