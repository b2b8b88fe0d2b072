/*
 * Checks a window's layout by measuring it and then keeps a picture for people to look at.
 * screenshot_problems() walks the child widgets, compares the width each text needs with the width
 * it has, and samples a grab of the window for colour. check_screenshot() shows the window first,
 * turns each problem into a test failure and saves the PNG even when there were some.
 */
#include "tests/support/screenshot_check.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace kov::testing {

namespace {

QString shown_text(QString text)
{
    // '&' marks the shortcut letter and is not drawn itself, so "&Save" is measured as "Save".
    return text.remove(QLatin1Char('&'));
}

std::string describe(QWidget& control)
{
    std::string text = control.metaObject()->className();
    if (!control.objectName().isEmpty())
        text += " " + control.objectName().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(&control))
        text += " \"" + button->text().toStdString() + "\"";
    if (auto* label = qobject_cast<QLabel*>(&control))
        text += " \"" + label->text().toStdString() + "\"";
    return text;
}

// The room a control's text needs beside the text itself.
int frame_room(QWidget& control)
{
    // The size hint less the text's width leaves the indicator and its spacing, whatever the style
    // makes them.
    if (qobject_cast<QCheckBox*>(&control) || qobject_cast<QRadioButton*>(&control))
        return control.sizeHint().width() - control.fontMetrics().horizontalAdvance(
                   shown_text(qobject_cast<QAbstractButton*>(&control)->text()));
    if (qobject_cast<QAbstractButton*>(&control))
        return 4;
    return 0;
}

} // namespace

std::vector<std::string> screenshot_problems(QWidget& window, const QString& title)
{
    std::vector<std::string> problems;
    if (window.windowTitle() != title)
        problems.push_back("the title is \"" + window.windowTitle().toStdString() + "\", not \"" + title.toStdString()
            + "\"");
    const QRect inside = window.rect();
    for (QWidget* control : window.findChildren<QWidget*>()) {
        // isVisibleTo() asks whether the control would show if the window did, so the check also
        // works on a window not shown yet. Child dialogs are windows of their own and are skipped.
        if (control->isWindow() || !control->isVisibleTo(&window))
            continue;
        // Controls may be nested, so their position is mapped to the window's coordinates before
        // comparing.
        QRect where(control->mapTo(&window, QPoint(0, 0)), control->size());
        if (!inside.contains(where))
            problems.push_back(describe(*control) + " lies outside the window");
        QString text;
        int room = control->contentsRect().width();
        // Labels that wrap or show a picture are not measured, as one line's width says nothing
        // about them.
        if (auto* label = qobject_cast<QLabel*>(control); label && !label->wordWrap() && label->pixmap().isNull())
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(control))
            text = button->text();
        // Text with '<' may be rich text, whose tags would be measured as if they were drawn.
        if (text.isEmpty() || text.contains(QLatin1Char('<')))
            continue;
        // The widest line decides. A push button whose longest line takes 60 pixels needs 64 with
        // its frame room.
        int needed = 0;
        for (const QString& line : shown_text(text).split(QLatin1Char('\n')))
            needed = std::max(needed, control->fontMetrics().horizontalAdvance(line));
        if (needed + frame_room(*control) > room)
            problems.push_back(describe(*control) + " needs " + std::to_string(needed + frame_room(*control))
                + " pixels and has " + std::to_string(room));
    }
    QImage picture = window.grab().toImage();
    std::set<QRgb> colours;
    // Every second pixel in both directions is enough, and both loops stop once two colours are
    // found.
    for (int y = 0; y < picture.height() && colours.size() < 2; y += 2)
        for (int x = 0; x < picture.width() && colours.size() < 2; x += 2)
            colours.insert(picture.pixel(x, y));
    if (colours.size() < 2)
        problems.push_back("the picture is one flat colour");
    return problems;
}

std::string check_screenshot(QWidget& window, const QString& title, const std::string& name)
{
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const auto& problem : screenshot_problems(window, title))
        ADD_FAILURE() << name << ": " << problem;

    QDir().mkpath(QStringLiteral(KOVRA_SCREENSHOT_DIR));
    std::string path = std::string(KOVRA_SCREENSHOT_DIR) + "/" + name + ".png";
    EXPECT_TRUE(window.grab().save(QString::fromStdString(path), "PNG")) << path;
    std::printf("screenshot: %s\n", path.c_str());
    std::fflush(stdout);
    return path;
}

} // namespace kov::testing
