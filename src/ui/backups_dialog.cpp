/*
 * Shows the kept backups of a page or folder in a table and puts a chosen one back once the person
 * agrees. The constructor builds the widgets and ends in Fill, which reads the list anew and adds
 * one row for each entry of backups_, in the same order. RestoreClick turns the current row's
 * index back into an entry, asks, restores and calls Fill again. Rows and backups_ must therefore
 * change together: sorting the table alone would make a row stand for the wrong backup.
 */
#include "backups_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui_support.h"

namespace {

// An index time, "2026-12-22T08:00:00Z", in the person's own time zone.
QString LocalTime(const std::string& time) {
  // The "Z" makes the parsed time UTC, so one hour east of it 08:00:00Z reads 09:00:00. Text that
  // does not parse is shown as it stands.
  const QDateTime utc = QDateTime::fromString(QString::fromStdString(time), Qt::ISODate);
  return utc.isValid() ? utc.toLocalTime().toString("yyyy-MM-dd HH:mm:ss")
                       : QString::fromStdString(time);
}

}  // namespace

BackupsDialog::BackupsDialog(QString backup_folder, QString path, QWidget* parent)
    : QDialog(parent), backup_folder_(std::move(backup_folder)), path_(std::move(path)) {
  setObjectName("BackupsDialog");
  setWindowTitle("Backups");
  auto* layout = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  // The label holds a path, whose "<" or "&" could otherwise be taken for markup.
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  layout->addWidget(Label1);
  BackupList = new QTreeWidget(this);
  BackupList->setObjectName("BackupList");
  BackupList->setHeaderLabels({"Page", "Kept", "Size", "Why kept", "File now"});
  BackupList->setRootIsDecorated(false);
  BackupList->setAllColumnsShowFocus(true);
  BackupList->setSelectionMode(QAbstractItemView::SingleSelection);
  BackupList->header()->setStretchLastSection(true);
  layout->addWidget(BackupList);
  auto* buttons = new QDialogButtonBox(this);
  // ActionRole neither accepts nor rejects, so the dialog stays open after a restore; Close
  // arrives through rejected.
  RestoreButton = buttons->addButton("&Restore...", QDialogButtonBox::ActionRole);
  RestoreButton->setObjectName("RestoreButton");
  buttons->addButton(QDialogButtonBox::Close);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(RestoreButton, &QPushButton::clicked, this,
          [this] { tarvik::RunGuarded(this, [this] { RestoreClick(); }); });
  connect(BackupList, &QTreeWidget::itemSelectionChanged, this,
          [this] { RestoreButton->setEnabled(!BackupList->selectedItems().isEmpty()); });
  tarvik::Describe(this, "Backups", "The backups of the page or folder chosen");
  tarvik::Describe(BackupList, "Backups",
                   "Each backup: its page, when and why it was kept, its size and its file now");
  tarvik::Describe(RestoreButton, "Restore",
                   "Puts the backup selected back to its page, after asking");
  resize(760, 320);
  Fill();
}

void BackupsDialog::Fill() {
  std::vector<std::string> warnings;
  // Emptied before the listing, so that a listing that throws leaves no earlier entries to fill
  // the table with.
  backups_.clear();
  tarvik::RunGuarded(this, [&] {
    backups_ = tarvik::ListBackups(tarvik::ToPath(backup_folder_), tarvik::ToPath(path_), warnings);
  });
  BackupList->clear();
  const QFileInfo chosen(path_);
  // With the folder "/site" chosen, the page "/site/a/b.html" reads "a/b.html". A path that is not
  // an existing folder counts as a page, and the bare file name is shown.
  const QDir below(chosen.isDir() ? chosen.absoluteFilePath() : chosen.absolutePath());
  for (const tarvik::ListedBackup& backup : backups_) {
    const QString page = tarvik::FromPath(backup.record.page);
    auto* item = new QTreeWidgetItem(BackupList);
    item->setText(0, chosen.isDir() ? below.relativeFilePath(page) : QFileInfo(page).fileName());
    item->setToolTip(0, page);
    item->setText(1, LocalTime(backup.record.time));
    item->setText(
        2, QString::fromStdString(tarvik::FormatValue(static_cast<double>(backup.record.size), 0) +
                                  " bytes"));
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(3, QString::fromStdString(std::string(tarvik::WhyKept(backup.record.reason))));
    // An empty path means the backup's file is no longer there; the row stays, and RestoreClick
    // refuses it.
    item->setText(4, backup.path.empty() ? QString("gone") : tarvik::FromPath(backup.path));
    item->setToolTip(4, item->text(4));
  }
  // The newest, most likely the one wanted, is selected and in view.
  if (BackupList->topLevelItemCount() > 0) {
    QTreeWidgetItem* newest = BackupList->topLevelItem(BackupList->topLevelItemCount() - 1);
    BackupList->setCurrentItem(newest);
    BackupList->scrollToItem(newest);
  }
  for (int column = 0; column < 4; ++column) BackupList->resizeColumnToContents(column);
  // When the first fill has no rows, no selection changes and no signal comes, so the button is
  // set here too.
  RestoreButton->setEnabled(!BackupList->selectedItems().isEmpty());
  QString text = backups_.empty() ? QString("No backups of \"%1\" are kept.").arg(path_)
                                  : QString("The backups of \"%1\", oldest first:").arg(path_);
  if (!warnings.empty()) text += "\n" + QString::fromStdString(warnings.front());
  Label1->setText(text);
}

void BackupsDialog::RestoreClick() {
  const int row = BackupList->indexOfTopLevelItem(BackupList->currentItem());
  if (row < 0 || row >= static_cast<int>(backups_.size())) return;
  // A copy, so that the entry does not depend on backups_ while the message boxes run their own
  // event loops.
  const tarvik::ListedBackup backup = backups_[static_cast<std::size_t>(row)];
  const QString page = tarvik::FromPath(backup.record.page);
  if (backup.path.empty()) {
    QMessageBox::warning(
        this, QString::fromLatin1(tarvik::kApplicationTitle),
        QString("The backup of \"%1\" kept %2 is gone.").arg(page, LocalTime(backup.record.time)));
    return;
  }
  // The four values go in with one arg call, so a "%2" inside a page's name stays as it is;
  // chained calls would replace it.
  QMessageBox ask(
      QMessageBox::Question, QString::fromLatin1(tarvik::kApplicationTitle),
      QString("Put back \"%1\" as it was %2 (%3), from \"%4\"?\nWhat the page holds "
              "now is kept as a backup first.")
          .arg(page, QString::fromStdString(std::string(tarvik::WhyKept(backup.record.reason))),
               LocalTime(backup.record.time), tarvik::FromPath(backup.path)),
      QMessageBox::Cancel, this);
  QPushButton* restore = ask.addButton("Restore", QMessageBox::AcceptRole);
  restore->setObjectName("Restore");
  // Enter falls on Cancel, and closing the box does not count as Restore either.
  ask.setDefaultButton(QMessageBox::Cancel);
  ask.exec();
  if (ask.clickedButton() != restore) return;
  const tarvik::RestoreOutcome outcome =
      tarvik::RestoreBackup(tarvik::ToPath(backup_folder_), backup);
  switch (outcome.status) {
    case tarvik::RestoreStatus::kRestored:
      QMessageBox::information(
          this, QString::fromLatin1(tarvik::kApplicationTitle),
          QString("Put back \"%1\" from \"%2\".").arg(page, tarvik::FromPath(outcome.backup)));
      break;
    case tarvik::RestoreStatus::kUnchanged:
      QMessageBox::information(this, QString::fromLatin1(tarvik::kApplicationTitle),
                               QString("\"%1\" holds that backup's bytes already; nothing was "
                                       "written.")
                                   .arg(page));
      break;
    case tarvik::RestoreStatus::kFailed:
      tarvik::ShowErrorBox(this, QString::fromLocal8Bit(outcome.message));
      break;
  }
  // Read again whatever the outcome, as a restore may have added a backup of what the page held.
  // The selection then moves to the newest row.
  Fill();
}
