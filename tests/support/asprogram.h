// A QtTest main() that starts the application as the panel's own main()
// does: the window system prepared before the application object exists,
// the layout font set once it does.
#pragma once

#include "platform/platform.h"

#include <QApplication>
#include <QTest>

#define VX40_TEST_MAIN_AS_PROGRAM(TestObject)                                                                 \
    int main(int argc, char *argv[])                                                                           \
    {                                                                                                          \
        platform::prepareWindowSystem();                                                                       \
        QApplication application(argc, argv);                                                                  \
        platform::useLayoutFont();                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                             \
        TestObject test;                                                                                       \
        return QTest::qExec(&test, argc, argv);                                                                \
    }
