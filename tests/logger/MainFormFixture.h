// The main form on its Qt window, headless, driving Veyra on simulated
// boards that each test configures: the fixture, and the requests as the
// board's log shows them.
#pragma once

#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <memory>

#include "platform/devices/Clock.h"
#include "tests/logger/VeyraByName.h"
#include "logger/MainUnit.h"
#include "logger/ui/QtForm.h"

namespace loggertest {

using veyratest::Sent;
using veyratest::SentTo;
using Action = sim::Fault::Action;

constexpr DWORD W = sim::IoctlWriteRegister;
constexpr DWORD R = sim::IoctlReadRegister;
constexpr DWORD Dma = sim::IoctlDMAPiongControl;
constexpr DWORD DmaIn = sim::IoctlDMAPiongIn;
constexpr DWORD Poll = sim::IoctlPollForIRQ;

// The simulator's two kinds of board: the 16-bit map, and the newer 32-bit
// map whose RegisterMapId selects the 32-bit start and stop words.
const sim::AnalogBoardConfig Board16{.deviceId = 0x1100};
const sim::AnalogBoardConfig Board32{.deviceId = 0x805A, .registerMapId = 0x00010000};

class MainFormTest : public veyratest::VeyraTest {
 protected:
  // Puts the boards on the bus, loads Veyra, opens the form (FormCreate) in
  // a directory of its own, where a run writes its file. The window stays
  // hidden unless a test shows it: painting runs on Qt's own thread pool,
  // whose hand-overs a sanitizer cannot see in the uninstrumented library.
  std::vector<sim::AnalogBoard*> Open(std::initializer_list<sim::AnalogBoardConfig> configs) {
    std::vector<sim::AnalogBoard*> boards = StartAndLoad(configs);
    // The boards' DMA streams move only when a test advances the clock, so
    // that a run's reads stay as the test left them. Only now: putting the
    // boards on the bus returns the clock to real time.
    winsim::clock::SetVirtual();
    loggertest::LoadedVeyra = &lib;
    runDir_ = std::filesystem::path(::testing::TempDir()) / ("logger-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runDir_);
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(runDir_);
    if (!app_) {
      // One for the test, as for the program; it outlives every form.
      static int argc = 1;
      static char name[] = "logger_form_test";
      static char* argv[] = {name, nullptr};
      app_ = std::make_unique<QApplication>(argc, argv);
    }
    window = std::make_unique<logger::TQtForm>();
    window->RecordErrorsInsteadOfShowing();
    form = std::make_unique<logger::TMainForm>(*window);
    form->FormCreate();
    for (sim::AnalogBoard* board : boards) board->ClearLog();
    return boards;
  }

  // Closes the form and unloads Veyra, with the fixture's checks: no
  // handle left open, no request that broke the driver's rules. A test that
  // opens the form once per case closes it at the end of each.
  void CloseAndCheck() {
    form.reset();
    window.reset();
    loggertest::LoadedVeyra = nullptr;
    if (!oldDir_.empty()) {
      std::filesystem::current_path(oldDir_);
      std::filesystem::remove_all(runDir_);
      oldDir_.clear();
    }
    VeyraTest::TearDown();
  }

  void TearDown() override {
    CloseAndCheck();
    app_.reset();
    winsim::clock::SetRealTime();
  }

  template <typename T>
  T* Find(const char* name) const {
    T* widget = window->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QPushButton* Go() const { return Find<QPushButton>("GoButton"); }
  QPushButton* Stop() const { return Find<QPushButton>("StopButton"); }
  QLineEdit* ChEdit() const { return Find<QLineEdit>("ChEdit"); }
  QLineEdit* HzEdit() const { return Find<QLineEdit>("HzEdit"); }
  QCheckBox* DifferentialCheck() const { return Find<QCheckBox>("DifferentialCheck"); }
  QComboBox* DeviceCombo() const { return Find<QComboBox>("DeviceCombo"); }
  QString DepthText() const { return Find<QLabel>("DepthLabel")->text(); }
  QRadioButton* Radio(const char* group, int item) const {
    return Find<QGroupBox>(group)->findChildren<QRadioButton*>().at(item);
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const QString text = Find<QPlainTextEdit>("LogMemo")->toPlainText();
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
    return lines;
  }

  // Settings and Go enabled, Stop disabled.
  void ExpectIdle() const {
    for (const char* name : {"DeviceCombo", "RangeRadios", "DifferentialCheck", "HzEdit", "GoButton"})
      EXPECT_TRUE(Find<QWidget>(name)->isEnabled()) << name;
    EXPECT_FALSE(Stop()->isEnabled());
  }

  // What a stop that went through leaves in the log: the reader's last line,
  // then "Done." as the last line of all.
  void ExpectStopped() const {
    const std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Done.");
    EXPECT_EQ(lines[lines.size() - 2], "Worker thread was stopped.");
    EXPECT_EQ(form->DataThread, nullptr);
    ExpectIdle();
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(runDir_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::unique_ptr<logger::TQtForm> window;
  std::unique_ptr<logger::TMainForm> form;

 private:
  std::unique_ptr<QApplication> app_;
  std::filesystem::path runDir_, oldDir_;
};

// The requests without those of one code.
inline std::vector<Sent> Without(std::vector<Sent> sent, DWORD code) {
  std::erase_if(sent, [&](const Sent& s) { return s.code == code; });
  return sent;
}

// The requests of BRD_Reset on a board of this kind.
inline std::vector<Sent> ResetOf(const sim::AnalogBoardConfig& config) {
  return config.registerMapId == 0x00010000 ? std::vector<Sent>{{W, 0x00, 4, 1}}
                                            : std::vector<Sent>{{W, 0x00, 1, 0xFF}};
}

}  // namespace loggertest
