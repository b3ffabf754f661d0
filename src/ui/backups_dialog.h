#pragma once

#include <QDialog>
#include <QString>
#include <vector>

#include "site_command.h"

class QLabel;
class QPushButton;
class QTreeWidget;

// File > Backups...: the backups of a page, or of the pages below a folder, with when and why
// each was kept and the file that holds it now; the one selected is put back after a
// question.
class BackupsDialog : public QDialog {
  Q_OBJECT

 public:
  // The backups of `path` in the folder `backup_folder`.
  BackupsDialog(QString backup_folder, QString path, QWidget* parent = nullptr);

 private:
  // Lists the backups again, as they are now.
  void Fill();
  void RestoreClick();

  QString backup_folder_;
  QString path_;
  std::vector<tarvik::ListedBackup> backups_;
  QLabel* Label1;
  QTreeWidget* BackupList;
  QPushButton* RestoreButton;
};
