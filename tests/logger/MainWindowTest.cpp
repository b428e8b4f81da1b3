// The form as a window that is shown: closing it during a run, Enter and
// Esc, and a picture of it.
#include "MainFormFixture.h"

namespace {

using namespace loggertest;
using MainWindow = MainFormTest;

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
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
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
