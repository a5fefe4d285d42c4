/*
 * GUI tests for how the main form uses stored settings. The form takes its window size from them,
 * falls back to defaults when a value is unreadable, and holds a size to a minimum and to the
 * screen. It stores its size when destroyed, but not after help was shown. The find window keeps
 * its position in the same way. SetUp clears the settings so that each test starts with none
 * stored.
 */
#include "GuiTestSupport.h"

#include "FindForm.h"
#include "OrvaneForm.h"
#include "Settings.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

class SettingsTest : public testing::Test {
  protected:
    // Cleared before every test, so the first form in each test sees no stored size and opens at
    // 950 by 600.
    void SetUp() override { ClearSettings(); }

    std::unique_ptr<TOrvaneForm> MakeForm() {
        return std::make_unique<TOrvaneForm>(std::make_unique<FakeHeaderSource>(record, false),
                                             std::vector<std::u16string>{});
    }

    std::shared_ptr<FakeHeaderSource::Record> record = std::make_shared<FakeHeaderSource::Record>();
};

TEST_F(SettingsTest, WindowSizeHasDefaultsMinimumsAndIsStoredAsText) {
    EXPECT_EQ(MakeForm()->size(), QSize(950, 600));
    EXPECT_EQ(StoredSetting("Width"), "950");
    EXPECT_EQ(StoredSetting("Height"), "600");

    WriteRegString("Width", "250");
    WriteRegString("Height", "100");
    // Stored values below the minimum are raised to it: 250 by 100 becomes 300 by 200.
    EXPECT_EQ(MakeForm()->size(), QSize(300, 200));

    // A size stored beyond any screen (the settings file is the user's to edit) is held to the screen.
    WriteRegString("Width", "2147483647");
    WriteRegString("Height", "2147483647");
    const QSize huge = MakeForm()->size();
    EXPECT_LE(huge.width(), std::max(1920, QGuiApplication::primaryScreen()->availableGeometry().width()));
    EXPECT_LE(huge.height(), std::max(1200, QGuiApplication::primaryScreen()->availableGeometry().height()));

    WriteRegString("Width", "abc");
    WriteRegString("Height", "");
    // A width that is not a number and an empty height are both unreadable, so the defaults apply
    // again.
    EXPECT_EQ(MakeForm()->size(), QSize(950, 600));

    {
        auto form = MakeForm();
        form->resize(1024, 700);
    }
    EXPECT_EQ(StoredSetting("Width"), "1024");
    EXPECT_EQ(StoredSetting("Height"), "700");
    EXPECT_EQ(MakeForm()->size(), QSize(1024, 700));
}

TEST_F(SettingsTest, SizeIsNotStoredWhenHelpWasShown) {
    auto form = MakeForm();
    form->resize(800, 500);
    form->MarkHelpShown();
    form.reset();
    EXPECT_EQ(StoredSetting("Width"), "");
}

TEST_F(SettingsTest, ValuesRoundTrip) {
    EXPECT_EQ(ReadLastFolder(), "");
    WriteLastFolder("/home/user/scans, 2024");
    EXPECT_EQ(ReadLastFolder(), "/home/user/scans, 2024");
    EXPECT_EQ(ReadRegInteger("Find Left", -5), -5);
    WriteRegInteger("Find Left", -120);
    EXPECT_EQ(ReadRegInteger("Find Left", 0), -120);
    EXPECT_EQ(StoredSetting("Find Left"), "-120");
}

TEST_F(SettingsTest, FindWindowKeepsItsPosition) {
    {
        auto form = MakeForm();
        form->move(100, 50);
        form->show();
        form->FindClick();
        TFindForm* find = form->FindForm();
        // No stored position: centred on the main window.
        EXPECT_EQ(find->frameGeometry().center().x(), form->frameGeometry().center().x());
        find->move(123, 45);
    }
    EXPECT_EQ(StoredSetting("Find Left"), "123");
    EXPECT_EQ(StoredSetting("Find Top"), "45");
    auto form = MakeForm();
    // A find window that is created but never shown still opens at the stored position.
    form->CreateFindForm();
    EXPECT_EQ(form->FindForm()->pos(), QPoint(123, 45));
}

} // namespace
