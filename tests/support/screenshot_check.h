// The screenshot check every window test makes: the window shown offscreen
// with realistic content, grabbed, saved as a PNG under the build's test
// output (the path is printed, for a developer to look at whenever the
// layout changes), and checked for what a machine can check: the exact
// title, every visible control inside the window, no label or button whose
// text needs more room than it has, and not one flat colour.
#pragma once

#include <QString>
#include <QWidget>

#include <string>

namespace kov::testing {

// Shows `window` and checks it; failures are test failures. Returns the PNG's path.
std::string check_screenshot(QWidget& window, const QString& title, const std::string& name);

// The problems check_screenshot() would report, without the picture (for
// tests of the check itself).
std::vector<std::string> screenshot_problems(QWidget& window, const QString& title);

} // namespace kov::testing
