// The form as a window that is shown: closing it during a run, Enter and
// Esc, and a picture of it.
#include <QAbstractScrollArea>
#include <ostream>

#include "tests/logger/MainFormFixture.h"

namespace {

using namespace loggertest;

class MainWindow : public MainFormTest {
 protected:
  // Shows the window and makes it the active one, where the keyboard's keys
  // go. The bound is a watchdog, far beyond what a loaded machine takes.
  void ShowActive() {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 20000)) << "the window never became active";
  }
};

// Closing during a run stops it first; a close that comes during the stop
// is carried out when the stop is done.
TEST_F(MainWindow, CloseDuringARunStopsItFirst) {
  auto boards = Open({Board32});
  window->show();
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(boards[0]->DmaRunning());
  ExpectStopped();
}

TEST_F(MainWindow, CloseDuringTheStopWaitsForIt) {
  auto boards = Open({Board16});
  window->show();
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  // Delivered by the stop's own message handling.
  QMetaObject::invokeMethod(window.get(), "close", Qt::QueuedConnection);
  Stop()->click();
  EXPECT_FALSE(window->isVisible());
  ExpectStopped();
}

// Enter and Esc reach the handlers whatever the buttons' state; a second
// Enter during a run starts nothing, an Esc while idle stops nothing.
TEST_F(MainWindow, EnterAndEscOnlyActOnEnabledButtons) {
  auto boards = Open({Board16});
  ASSERT_NO_FATAL_FAILURE(ShowActive());
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_EQ(SentTo(*boards[0]), std::vector<Sent>{});

  QTest::keyClick(window.get(), Qt::Key_Return);
  ASSERT_TRUE(Stop()->isEnabled());
  boards[0]->ClearLog();
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(SentTo(*boards[0]), std::vector<Sent>{});
  EXPECT_EQ(LogLines().size(), 2u);

  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_FALSE(boards[0]->DmaRunning());
  ExpectStopped();
}

// Where the keyboard's focus is when the user presses Enter: the window as
// it opens, or a control the user put the focus in. Go is the form's default
// button and Stop its cancel button wherever the focus is; the log takes no
// keys of its own.
struct FocusCase {
  const char* Name;
  const char* Control;  // nullptr: the focus the window gives as it opens
  bool ByClick;         // the focus comes by a click into the control
};

// Keys as the keyboard sends them: to the focused control, or to the active
// window when no control has the focus (QTest's null widget).
QWidget* const kWhereTheFocusIs = nullptr;

void PrintTo(const FocusCase& Case, std::ostream* Out) { *Out << Case.Name; }

const FocusCase kFocusCases[] = {
    {"AsTheWindowOpens", nullptr, false},    {"InTheLog", "LogMemo", true},
    {"InTheChannelEdit", "ChEdit", true},    {"InTheRateEdit", "HzEdit", true},
    {"OnTheDeviceList", "DeviceCombo", false}, {"OnTheDifferentialCheck", "DifferentialCheck", false},
    {"OnTheGoButton", "GoButton", false},
};

class MainWindowKeys : public MainWindow, public ::testing::WithParamInterface<FocusCase> {
 protected:
  // Shows the window, active, with the focus where the case puts it.
  void ShowWithFocus() {
    ASSERT_NO_FATAL_FAILURE(ShowActive());
    const FocusCase& c = GetParam();
    if (c.Control == nullptr) return;
    auto* control = Find<QWidget>(c.Control);
    ASSERT_NE(control, nullptr);
    if (c.ByClick) {
      auto* area = qobject_cast<QAbstractScrollArea*>(control);
      QTest::mouseClick(area ? area->viewport() : control, Qt::LeftButton);
    } else {
      control->setFocus(Qt::TabFocusReason);
    }
    ASSERT_EQ(QApplication::focusWidget(), control);
  }
};

// Enter starts a run and Esc stops it.
TEST_P(MainWindowKeys, EnterStartsAndEscStopsWhereverTheFocusIs) {
  auto boards = Open({Board16});
  ASSERT_NO_FATAL_FAILURE(ShowWithFocus());
  QTest::keyClick(kWhereTheFocusIs, Qt::Key_Return);
  ASSERT_TRUE(Stop()->isEnabled()) << "Enter started no run";
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"DMADataSize = F00", "Start/Stop = FCEF/FCEE"}));
  EXPECT_TRUE(boards[0]->DmaRunning());

  // The keypad's Enter during the run starts nothing; Esc stops it.
  boards[0]->ClearLog();
  QTest::keyClick(kWhereTheFocusIs, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(Without(SentTo(*boards[0]), DmaIn), std::vector<Sent>{});
  QTest::keyClick(kWhereTheFocusIs, Qt::Key_Escape);
  EXPECT_FALSE(boards[0]->DmaRunning());
  ExpectStopped();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"DMADataSize = F00", "Start/Stop = FCEF/FCEE",
                                                  "Worker thread was stopped.", "Done."}));
}

// The log is the run's record: what the user types into it, Enter among it,
// changes nothing there.
TEST_F(MainWindow, TheLogTakesNoTyping) {
  Open({Board16});
  ASSERT_NO_FATAL_FAILURE(ShowActive());
  Go()->click();
  ASSERT_TRUE(Stop()->isEnabled());
  const std::vector<std::string> run{"DMADataSize = F00", "Start/Stop = FCEF/FCEE"};
  auto* log = Find<QPlainTextEdit>("LogMemo");
  QTest::mouseClick(log->viewport(), Qt::LeftButton);
  ASSERT_EQ(QApplication::focusWidget(), log);
  QTest::keyClicks(kWhereTheFocusIs, "typed");
  for (Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Home, Qt::Key_Delete, Qt::Key_Return})
    QTest::keyClick(kWhereTheFocusIs, key);
  QTest::keyClick(kWhereTheFocusIs, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(LogLines(), run);
  QTest::keyClick(kWhereTheFocusIs, Qt::Key_Escape);
  ExpectStopped();
}

INSTANTIATE_TEST_SUITE_P(MainWindow, MainWindowKeys, ::testing::ValuesIn(kFocusCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// In an open drop-down list Enter picks the entry and closes the list, and
// starts no run.
TEST_F(MainWindow, EnterInAnOpenDeviceListPicksTheEntry) {
  auto boards = Open({Board16, Board32});
  ASSERT_NO_FATAL_FAILURE(ShowActive());
  DeviceCombo()->setFocus(Qt::TabFocusReason);
  DeviceCombo()->showPopup();
  QWidget* list = QApplication::activePopupWidget();
  ASSERT_NE(list, nullptr);
  QTest::keyClick(kWhereTheFocusIs, Qt::Key_Down);
  QTest::keyClick(kWhereTheFocusIs, Qt::Key_Return);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the list closed";
  EXPECT_EQ(DeviceCombo()->currentIndex(), 1);
  EXPECT_EQ(form->BoardId, 0x00010000u);
  EXPECT_FALSE(Stop()->isEnabled()) << "no run started";
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

// A picture of the window after a run, for a person to look at.
TEST_F(MainWindow, Screenshot) {
  Open({Board16, Board32});
  window->show();
  Go()->click();
  window->Post(logger::WM_QUEUEDEPTH, 12);
  window->ProcessMessages();
  Stop()->click();
  window->Post(logger::WM_QUEUEDEPTH, 12);
  window->ProcessMessages();
  const QPixmap picture = window->grab();
  EXPECT_EQ(picture.size(), QSize(380, 408));
  EXPECT_TRUE(picture.save(LOGGER_TEST_OUTPUT_DIR "/logger-window.png"));
}

}  // namespace
