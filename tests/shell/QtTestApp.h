// The one QApplication of a test program that shows windows. The windows are
// drawn off screen, so the tests run the same with or without a display.
#pragma once

#include <QApplication>

#include <cstdlib>

namespace kalv::test {

inline QApplication& TestApplication() {
    static int argc = 1;
    static char name[] = "kalv_shell_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *application;
}

}  // namespace kalv::test
