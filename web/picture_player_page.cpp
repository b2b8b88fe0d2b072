// The picture player of one camera ("/Cam<n>/alarm.html"): the server finds
// the range of stored pictures that belongs to one alarm (from its message to
// the next one) or to all of them, and the page's script plays that range as
// a movie, polling for the pictures that arrive while it plays.
#include "web/html_page_builder.h"

#include "foundation/markup_escape.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "web/history_navigator.h"
#include "web/page_builder.h"

#include <array>
#include <cstdio>
#include <vector>

namespace kov::web {

namespace {

using platform::SystemTime;

// By speed code: the pause between two pictures, and the frame rate the page offers.
constexpr std::array<int, 5> kFrameIntervals { 1000, 200, 100, 66, 50 };
// Same order as kFrameIntervals, since the speed code indexes both: code 3 is 15 pictures a second
// and 1000 / 15 = 66 ms. The script's speed() keeps its own map from rate to code, so a changed
// rate has to be changed there too.
constexpr std::array<int, 5> kFrameRates { 1, 5, 10, 15, 20 };

// The label is more than caption text: it also forms the id of the radio button and the name of
// the script function the button calls, such as Small(). Renaming a size therefore means renaming
// its function in kPlayerScript, where the widths and heights are repeated as well.
struct MovieSize {
    const char* label;
    int width, height;
};
// By size code; the picture's cell is 20 pixels wider and higher.
constexpr std::array<MovieSize, 3> kMovieSizes { { { "Small", 144, 108 }, { "Medium", 352, 288 }, { "Large", 640, 480 } } };
// moviesize() in the script adds the same 20 when the visitor changes the size, so both have to
// agree. A Medium picture of 352 x 288 sits in a cell of 372 x 308.
constexpr int kCellMargin = 20;

// How far past the pictures found a typed begin or end number may go, so that
// a slip of the finger cannot make the page add millions of addresses.
constexpr int kTypedNumberReach = 1000;

// The player. The server writes its start values before it; names as the
// page's links and buttons call them.
constexpr char kPlayerScript[] = R"(var iBrowser = -1;
var moviestarted = false;
var PictureSource = [];
var PictureLoadTime = [];
var CompleteArray = [];
var PictureArray = [new Image(), new Image()];
var loadedicon = "../jpg.gif";
var loadingicon = "../jpgnot.gif";
function clock() { return new Date().getTime(); }
function picname(num) {
  var name = "" + num;
  while (name.length < 8) name = "0" + name;
  return name + ".jpg";
}
function setsource(num) {
  PictureSource[num] = "JPG/" + picname(num);
  PictureLoadTime[num] = null;
  CompleteArray[num] = false;
}
function setmoviepic() {
  if (PictureSource[moviepic] == null) setsource(moviepic);
  PictureArray[moviepic % 2].src = PictureSource[moviepic];
}
// Loaded means the picture the buffer was last given, not the one before it.
function loaded() {
  var buffer = PictureArray[moviepic % 2];
  if (iBrowser == 0) return buffer.complete;
  if (iBrowser == 1) return buffer.complete && buffer.naturalHeight != 0;
  return true;
}
function ticked(id) { return document.getElementById(id).checked; }
function showname(id, num) {
  var link = document.getElementById(id);
  link.href = "JPG/" + picname(num);
  link.innerHTML = picname(num);
}
function startmovie() {
  if (moviestarted) return;
  moviestarted = true;
  setTimeout(movie, mspeed);
}
function pics() {
  if (navigator.appName.indexOf("Explorer") >= 0) iBrowser = 0;
  else if (navigator.appName.indexOf("Netscape") >= 0) iBrowser = 1;
  else iBrowser = -1;
  if (iBrowser == 1 && firstvisit)
    alert("This browser is " + navigator.appName + " " + navigator.appVersion + " based. See page help for more information about this issue !");
  for (var i = 0; i <= beginpic; i++) setsource(i);
  moviepic = beginpic;
  setmoviepic();
  startmovie();
  savebegin = beginpic;
  lastpicinarray = beginpic;
  document.getElementById("enablebegin").checked = hasbegin;
  document.getElementById("enableend").checked = hasend;
  if (savelast > savebegin) addpics(savelast - savebegin);
  updatebeginend();
}
function addpics(aantal) {
  for (var i = 1; i <= aantal; i++) setsource(lastpicinarray + i);
  startmovie();
  lastpicinarray += aantal;
  endpic = lastpicinarray;
}
function movie() {
  var name = document.getElementById("picturename");
  if (loaded()) {
    var address = PictureSource[moviepic];
    CompleteArray[moviepic] = true;
    document.images["videoimage"].src = address;
    document.getElementById("videolink").href = address;
    name.href = address;
    name.innerHTML = picname(moviepic);
    document.images["pictureicon"].src = loadedicon;
    if (moviepic >= lastpicfound) {
      lastpicfound = moviepic;
      showname("lastpicturename", moviepic);
      if (!ticked("enableend")) savelast = moviepic;
    }
    updatebeginend();
    // Past the last picture: keep asking for the next one that may arrive.
    if (moviepic == lastpicinarray && !ticked("enableend")) addpics(1);
    nextpic();
    if (!mstop) setTimeout(movie, mspeed);
  } else if (!CompleteArray[moviepic]) {
    var now = clock();
    if (PictureLoadTime[moviepic] == null) PictureLoadTime[moviepic] = now;
    name.innerHTML = picname(moviepic);
    document.images["pictureicon"].src = loadingicon;
    if (now - PictureLoadTime[moviepic] > 15000) {
      PictureLoadTime[moviepic] = now;
      if (moviepic >= savebegin) PictureArray[moviepic % 2].src = PictureSource[moviepic];
      nextpic();
    }
    if (!mstop) setTimeout(movie, 1);
  } else {
    if (!mstop) setTimeout(movie, 1);
  }
}
function lastinrange() { return endpic > beginpic ? endpic : beginpic; }
function stepon() {
  moviepic++;
  if (moviepic < beginpic) moviepic = beginpic;
  if (moviepic > lastinrange()) moviepic = beginpic;
}
function stepback() {
  moviepic--;
  if (moviepic < beginpic) moviepic = lastinrange();
}
function nextpic() {
  if (mforward) stepon();
  else stepback();
  setmoviepic();
}
function exchange(anchorstr, ex, strsearch) {
  var at = anchorstr.indexOf(strsearch);
  if (at < 0) return anchorstr;
  at += strsearch.length;
  return anchorstr.substring(0, at) + ex + anchorstr.substring(at + 1);
}
function toanchors(strsearch, ex) {
  var ids = ["previousanchor", "nextanchor", "allanchor"];
  for (var i = 0; i < ids.length; i++) {
    var anchor = document.getElementById(ids[i]);
    if (anchor) anchor.setAttribute("href", exchange(anchor.getAttribute("href"), ex, strsearch));
  }
}
function speed(snel) {
  mspeed = 1000 / snel;
  var codes = { 1: "0", 5: "1", 10: "2", 15: "3", 20: "4" };
  toanchors("fs=", codes[snel]);
}
function moviesize(width, height, code) {
  var picture = document.images["videoimage"];
  picture.width = width;
  picture.height = height;
  var cell = document.getElementById("videoimagecel");
  cell.width = width + 20;
  cell.height = height + 20;
  toanchors("si=", code);
}
function Small() { moviesize(144, 108, "0"); }
function Medium() { moviesize(352, 288, "1"); }
function Large() { moviesize(640, 480, "2"); }
function stop() { mstop = true; }
function directionfirst(richting) {
  if (mforward && !richting) { stepback(); stepback(); }
  else if (!mforward && richting) { stepon(); stepon(); }
  mforward = richting;
  setmoviepic();
}
function direction(richting) {
  directionfirst(richting);
  if (mstop) {
    mstop = false;
    movie();
  }
}
function directionone(richting) {
  directionfirst(richting);
  mstop = true;
  movie();
}
function checkinput(unkown) {
  var bound = Math.max(lastpicfound, runlast) + typedreach;
  if (/^[0-9]+$/.test(unkown) && parseInt(unkown, 10) <= bound) return true;
  alert("error number between 0 and " + bound);
  return false;
}
function setbegin() {
  var typed = document.getElementById("beginset").value;
  if (!checkinput(typed)) return;
  document.getElementById("enablebegin").checked = true;
  savebegin = parseInt(typed, 10);
  if (savebegin > endpic) {
    savelast = savebegin;
    endpic = savebegin;
  }
  if (savelast > lastpicinarray) addpics(savelast - lastpicinarray);
  beginpic = savebegin;
  moviepic = savebegin;
  setmoviepic();
  updatebeginend();
}
function setend() {
  var typed = document.getElementById("endset").value;
  if (!checkinput(typed)) return;
  document.getElementById("enableend").checked = true;
  savelast = parseInt(typed, 10);
  if (savelast < beginpic) {
    beginpic = savelast;
    savebegin = savelast;
  } else if (savelast > lastpicinarray) {
    addpics(savelast - lastpicinarray);
  }
  endpic = savelast;
  updatebeginend();
}
function beginenable() {
  beginpic = ticked("enablebegin") ? savebegin : 0;
  moviepic = beginpic;
  setmoviepic();
  updatebeginend();
}
function endenable() {
  if (ticked("enableend")) endpic = savelast;
  else endpic = lastpicinarray > beginpic ? lastpicinarray : beginpic;
  updatebeginend();
}
function updatebeginend() {
  showname("endpicturename", ticked("enableend") ? savelast : endpic);
  showname("beginpicturename", ticked("enablebegin") ? savebegin : 0);
}
)";

// Sent with or without a player. The 15 seconds in the text are the 15000 ms that movie() waits
// for a picture before it moves on, and the two icons are the ones movie() swaps in the status
// cell.
constexpr char kHelpBox[] = R"(<table width="300" border="1" cellpadding="4" cellspacing="0"><tr><td>
<b><font face="Arial" size="2">Page help</font></b><br>
<img name="pictureicon0" id="pictureicon0" src="../jpgnot.gif" width="16" height="16" alt="loading"> <font face="Arial" size="1">Picture loading</font><br>
<img name="pictureicon1" id="pictureicon1" src="../jpg.gif" width="16" height="16" alt="loaded"> <font face="Arial" size="1">Picture loaded</font>
<ul><font face="Arial" size="1">
<li>This page is Java script based. When it's not running enable Java script or chose an other browser.</li>
<li>The cache or Temporary Internet Files folder must set large enough to hold all the pictures.</li>
<li>If a picture is not loaded within 15 seconds the begin picture is selected and shown.</li>
<li>The page will constantly try to download the first <u> not</u> found picture. So new uploaded pictures will automatically added to the movie.</li>
<li>Netscape / Mozilla based browsers can only cache 256 pictures from a certain<br>
image directory in its disk cache. Above that amount of pictures<br>
Netscape / Mozilla based browsers will reload constantly the pictures. Limit the number of<br>
pictures to 256 in this case.</li>
</font></ul>
</td></tr></table>
)";

// Page text with CR LF line ends.
std::string with_crlf(std::string_view text)
{
    std::string out;
    // Reserves one extra byte for every 16 characters, a guess at the number of line ends. Shorter
    // lines only cost a reallocation.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Expects bare line feeds, as in the raw strings above. Text that already has CR LF would
        // come out with two carriage returns per line.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// "00000012", the name of picture 12 without ".jpg".
std::string picture_digits(size_t number)
{
    // Room for the 20 digits of the largest 64-bit number and the closing zero. The precision of 8
    // is a minimum, so a number with nine digits keeps them all, just as picname() in the script
    // does.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%.8zu", number);
    return digits;
}

// Writes its arguments as given, so the caller answers for escaping. The ids of the alarm links
// must match the list in toanchors(), which finds them by id to rewrite the speed and size codes
// in their addresses.
std::string font_link(std::string_view id, const std::string& address, std::string_view text)
{
    return "<a id=\"" + std::string(id) + "\" href=\"" + address + "\"><font face=\"Arial\" size=\"1\">" + std::string(text)
        + "</font></a>";
}

std::string small_text(std::string_view text)
{
    return "<font face=\"Arial\" size=\"1\">" + std::string(text) + "</font>";
}

// The label is markup, so an angle bracket has to arrive as an entity. The call lands inside a
// double-quoted attribute and must not contain a double quote itself.
std::string button(std::string_view label, std::string_view call)
{
    return "<input type=\"button\" value=\"" + std::string(label) + "\" style=\"width: 14px; height: 14px\" onclick=\""
        + std::string(call) + "\">";
}

// The times of the unbroken run of pictures "00000000.jpg", "00000001.jpg" ...
// of `camera`; the first missing number ends it.
std::vector<SystemTime> picture_run(HistoryNavigator& navigator, int camera)
{
    // The index is the picture number: run[12] is the time of "00000012.jpg". The range search
    // below relies on this when it hands indexes to the script as picture numbers.
    std::vector<SystemTime> run;
    const std::string camera_text = std::to_string(camera);
    for (;;) {
        // The size of the run is the next number to ask for. With pictures 0, 1, 2 and 4 stored,
        // the lookup of 3 fails and the run has three entries; picture 4 is not seen. Each page
        // costs one lookup per picture plus the failing one.
        auto time = navigator.PictureTime(camera_text, picture_digits(run.size()));
        if (!time)
            return run;
        run.push_back(*time);
    }
}

} // namespace

// Turns the query into two times, the times into picture numbers, and the numbers into the start
// values of the script. Returns false for a query the history check refuses and leaves `body` as
// it was; otherwise `body` is replaced by the whole page.
bool HtmlPageBuilder::BuildPicturePlayerPage(
    HistoryNavigator& navigator, int camera, std::string_view request_query, bool first_visit, std::string& body)
{
    // Read once, so the search for the latest alarm and the open end of the range use the same
    // moment.
    const SystemTime now = platform::current_clock().now();
    // Without a query the latest alarm is shown, or every picture when there is none.
    std::string query(request_query);
    // The stamp found here goes through the same check and parsing as one sent by the browser.
    // Only a fully empty query gets it, so a query with just speed and size still means all
    // pictures.
    if (query.empty()) {
        if (auto latest = navigator.PreviousMessageTime(now))
            query = "b=" + *latest;
    }
    // Has to come before the values are read: they become table indexes and parts of the links
    // further down.
    if (!navigator.IsValidHistoryQuery(query))
        return false;

    // Both codes index the tables without another range check, so they must stay within 0 to 4 for
    // speed and 0 to 2 for size.
    const int speed = HistoryNavigator::GetFs(query);
    const int size = HistoryNavigator::GetSi(query);
    // Added to the alarm links so that speed and size survive the move to another range, for
    // example "fs=2&si=1". The script changes a code by replacing the single character after "fs="
    // or "si=", so codes must stay one digit long.
    const std::string keep = "fs=" + std::to_string(speed) + "&si=" + std::to_string(size);
    // Presence is kept apart from the times because a missing bound has its own meaning: no begin
    // starts at picture 0, and no end leaves the range open for pictures still to come. `begin` is
    // used only where has_begin holds.
    const bool has_begin = query_value(query, "b=").has_value();
    const bool has_end = query_value(query, "e=").has_value();
    const SystemTime begin = HistoryNavigator::GetBegin(query);
    const SystemTime end = has_end ? HistoryNavigator::GetEnd(query) : now;

    const std::vector<SystemTime> run = picture_run(navigator, camera);
    size_t first = 0; // B: the first picture of the range
    if (has_begin) {
        // Stays at the size of the run when no picture is as late as the begin, which is the
        // number the next new picture will get.
        first = run.size();
        for (size_t i = 0; i < run.size(); ++i) {
            if (run[i] >= begin) {
                first = i;
                break;
            }
        }
    }
    size_t count = 0; // E: the pictures before the end
    // The end is exclusive and the begin inclusive, so a picture taken exactly at the next alarm's
    // time belongs to that next alarm. With pictures at 10:00, 10:05, 10:10 and 10:15, begin 10:05
    // and end 10:15, first is 1 and count is 3: pictures 1 and 2 play.
    while (count < run.size() && run[count] < end)
        ++count;
    // Without the test, a count of zero would wrap round to a huge unsigned number.
    const size_t last = count > 0 ? count - 1 : 0; // L
    // An open alarm whose pictures have not come yet still gets the player: it waits for them.
    const bool player = first < count || (!has_begin && !has_end) || (has_begin && !has_end && first > 0);

    std::string page = html_head("");
    // This flag also decides the onload call, the buttons and the number fields. They belong
    // together: pics() reads checkboxes that exist only when the last table is written.
    if (player) {
        page += "<script type=\"text/javascript\">\r\n";
        page += "var moviepic = 0;\r\nvar mspeed = " + std::to_string(kFrameIntervals[size_t(speed)]) + ";\r\n";
        page += "var mstop = false;\r\nvar mforward = true;\r\n";
        // pics() completes these values when the page has loaded. With first 1 and last 2 it sets
        // up the addresses of pictures 0 and 1, then addpics(1) adds picture 2 and moves endpic
        // and lastpicinarray to 2.
        page += "var beginpic = " + std::to_string(first) + ";\r\nvar endpic = 0;\r\nvar savebegin = 0;\r\n";
        page += "var savelast = " + std::to_string(last) + ";\r\nvar lastpicfound = 0;\r\nvar lastpicinarray = 0;\r\n";
        page += std::string("var hasbegin = ") + (has_begin ? "true" : "false") + ";\r\n";
        page += std::string("var hasend = ") + (has_end ? "true" : "false") + ";\r\n";
        page += std::string("var firstvisit = ") + (first_visit ? "true" : "false") + ";\r\n";
        // The last number of the whole run, not of the range shown, so a visitor can type his way
        // out of the current alarm. With 12 pictures it is 11, and checkinput() accepts numbers up
        // to at least 11 + 1000 = 1011. An empty run gives 0 instead of wrapping.
        page += "var runlast = " + std::to_string(run.empty() ? 0 : run.size() - 1) + ";\r\n";
        page += "var typedreach = " + std::to_string(kTypedNumberReach) + ";\r\n";
        page += with_crlf(kPlayerScript);
        page += "</script>\r\n";
    }
    page += "</head>\r\n<body link=\"#000000\" vlink=\"#000000\" alink=\"#000000\"";
    page += player ? " onload=\"pics()\">\r\n" : ">\r\n";
    page += "<center>\r\n";
    page += "<table border=\"0\"><tr><td align=\"center\">" + version_cell(true) + "</td></tr></table>\r\n";

    // The message comes from a file and goes into the page as text, so its markup characters have
    // to be escaped.
    const std::string caption = has_begin
        ? html_escaped(HistoryNavigator::ReadMessage(navigator.MessageFileAt(begin)))
        : std::string("All pictures");
    page += "<table width=\"212\" border=\"0\"><tr><td align=\"center\" id=\"caption\"><font face=\"Arial\" size=\"2\">"
        + caption + "</font></td></tr></table>\r\n";

    const MovieSize& movie = kMovieSizes[size_t(size)];
    // The page's address lies in the camera's folder, so shared pictures are one level up while
    // "JPG/" addresses stay inside it. The black picture holds the place until movie() shows the
    // first loaded one.
    const std::string black = std::string("../") + platform::kBlackPicture;
    page += "<table border=\"0\"><tr><td id=\"videoimagecel\" width=\"" + std::to_string(movie.width + kCellMargin)
        + "\" height=\"" + std::to_string(movie.height + kCellMargin) + "\" align=\"center\">"
        + "<a id=\"videolink\" href=\"" + black + "\" target=\"_blank\"><img name=\"videoimage\" id=\"videoimage\" src=\""
        + black + "\" width=\"" + std::to_string(movie.width) + "\" height=\"" + std::to_string(movie.height)
        + "\" alt=\"picture\" border=\"0\"></a></td></tr></table>\r\n";

    page += "<table width=\"168\" border=\"0\"><tr><td width=\"16\"><img name=\"pictureicon\" id=\"pictureicon\" src=\"../"
        + std::string(platform::kNoPictureIcon) + "\" width=\"16\" height=\"16\" alt=\"status\"></td><td>";
    // movie() writes the name and address of the current picture into this link, so it needs the
    // id; without a player there is just the plain text.
    page += player ? "<a id=\"picturename\" href=\"" + black
            + "\" target=\"_blank\" style=\"font-size: 8pt; font-family: Arial\">Picture</a>"
                   : small_text("No pictures found");
    page += "</td></tr></table>\r\n";

    if (player) {
        // The outer buttons play on, the ones with a bar show one picture and stop. The script has
        // already moved to the next picture when one is on screen, so a change of direction takes
        // two steps: with 5 shown and 6 waiting, going back leads to 4.
        page += "<table border=\"0\"><tr><td>" + button("&lt;", "direction(false)") + "</td><td>"
            + button("|&lt;", "directionone(false)") + "</td><td>" + button("O", "stop()") + "</td><td>"
            + button("&gt;|", "directionone(true)") + "</td><td>" + button("&gt;", "direction(true)")
            + "</td></tr></table>\r\n";
        page += small_text("Frames per second (f/s)") + "<br>\r\n";
        // A button takes effect without a reload: speed() sets the new pause and rewrites the
        // "fs=" code in the alarm links. Only the mark on the button comes from the query.
        for (size_t code = 0; code < kFrameRates.size(); ++code) {
            const std::string rate = std::to_string(kFrameRates[code]);
            page += "<input type=\"radio\" name=\"radio1\" id=\"radio1_" + rate + "\" onclick=\"speed(" + rate + ")\""
                + (code == size_t(speed) ? " checked" : "") + ">" + small_text(rate) + "\r\n";
        }
        page += "<br>\r\n" + small_text("Movie size") + "<br>\r\n";
        for (size_t code = 0; code < kMovieSizes.size(); ++code) {
            const std::string label = kMovieSizes[code].label;
            page += "<input type=\"radio\" name=\"sz\" id=\"sz_" + label + "\" onclick=\"" + label + "()\""
                + (code == size_t(size) ? " checked" : "") + ">" + small_text(label) + "\r\n";
        }
        page += "<br>\r\n";
    }

    // The way to the alarms before and after this one, and to all pictures.
    std::string previous = small_text("Previous alarm");
    // The earlier alarm's range ends where this one begins, so the two share no picture. Without a
    // begin the search starts from now and the link leads to the latest alarm with no end, which
    // keeps it open for new pictures.
    if (auto earlier = navigator.PreviousMessageTime(has_begin ? begin : now)) {
        std::string address = "alarm.html?b=" + *earlier;
        if (has_begin)
            address += "&e=" + HistoryNavigator::FormatStamp(begin);
        previous = font_link("previousanchor", address + "&" + keep, "Previous alarm");
    }
    std::string next = small_text("Next alarm");
    // The end of this range is taken as the begin of the next alarm, so an open range has no next
    // link. For alarms A, B and C, the page from A to B links to B with end C, and that page links
    // to C without an end, which then waits for new pictures.
    if (has_end) {
        std::string address = "alarm.html?b=" + HistoryNavigator::FormatStamp(end);
        if (auto later = navigator.NextMessageTime(end))
            address += "&e=" + *later;
        next = font_link("nextanchor", address + "&" + keep, "Next alarm");
    }
    // The link to all pictures carries speed and size but no times. Those codes also keep its
    // query from being empty, which would bring up the latest alarm instead.
    page += "<table width=\"212\" border=\"0\"><tr><td width=\"33%\" align=\"center\">" + previous
        + "</td><td width=\"33%\" align=\"center\">" + next + "</td><td width=\"33%\" align=\"center\">"
        + font_link("allanchor", "alarm.html?" + keep, "All pictures") + "</td></tr></table>\r\n";

    if (player) {
        const std::string first_picture = picture_digits(0) + ".jpg";
        auto row = [](const std::string& left, const std::string& right) {
            return "<tr><td>" + left + "</td><td>" + right + "</td></tr>\r\n";
        };
        // setbegin() and setend() read these fields by id. Eight characters are enough for the
        // digits of a normal picture name, and checkinput() refuses anything but digits within its
        // bound.
        auto text_field = [](const char* id) {
            return "<input type=\"text\" name=\"" + std::string(id) + "\" id=\"" + id
                + "\" value=\"0\" size=\"7\" maxlength=\"8\" style=\"font-size: 8pt\">";
        };
        auto set_button = [](const char* call) {
            return "<input type=\"button\" value=\"set\" style=\"font-size: 8pt\" onclick=\"" + std::string(call) + "\">";
        };
        // An empty name gives a link to "#" with no text, which showname() fills once the script
        // knows the number.
        auto name_link = [](const char* id, const std::string& name) {
            return "<a id=\"" + std::string(id) + "\" href=\"" + (name.empty() ? "#" : "JPG/" + name)
                + "\" target=\"_blank\"><font face=\"Arial\" size=\"1\">" + name + "</font></a>";
        };
        page += "<table width=\"220\" border=\"0\">\r\n";
        // Written without a tick, as pics() sets both checkboxes from hasbegin and hasend.
        // Clearing this one starts the range at picture 0, but savebegin is kept, so ticking it
        // again brings the old begin back.
        page += row("<input type=\"checkbox\" name=\"enablebegin\" id=\"enablebegin\" onclick=\"beginenable()\">"
                + small_text("Begin picture"),
            name_link("beginpicturename", first_picture));
        page += row(small_text("New start picture"), text_field("beginset") + set_button("setbegin()"));
        page += row(small_text("Last picture found"), name_link("lastpicturename", ""));
        // A tick here also stops the polling: movie() asks for a picture past the last one only
        // while the box is clear. A range with an end therefore repeats its own pictures.
        page += row("<input type=\"checkbox\" name=\"enableend\" id=\"enableend\" onclick=\"endenable()\">"
                + small_text("End picture"),
            name_link("endpicturename", ""));
        page += row(small_text("New stop picture"), text_field("endset") + set_button("setend()"));
        page += "</table>\r\n";
    }

    page += "<table width=\"212\" border=\"0\"><tr><td align=\"center\"><a href=\"../index.html\">"
        + small_text("Alarm home") + "</a></td></tr></table>\r\n<br>\r\n";
    page += with_crlf(kHelpBox);
    page += "</center>\r\n</body>\r\n</html>\r\n";
    body = std::move(page);
    return true;
}

} // namespace kov::web
