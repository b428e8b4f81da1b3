// Logger: one window that streams a board's DMA data to a file.
#include <QApplication>

#include "logger/MainUnit.h"
#include "logger/ui/QtForm.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  logger::TQtForm window;
  logger::TMainForm form(window);
  form.FormCreate();
  window.show();
  return application.exec();
}
