# What the program is called and how it describes itself to a desktop and a package manager.
# The application identifier names the desktop entry, the icons and the window's class.
set(ULVO_APP_ID "app.ulvo.desktop")
set(ULVO_PRODUCT_NAME "ULVO")
set(ULVO_VENDOR "ulvo")
set(ULVO_SUMMARY "Install, update and play your games")
set(ULVO_DESCRIPTION "ULVO keeps your game library on this computer. It installs and updates your \
games from signed downloads that it checks piece by piece, verifies and repairs installed games, \
starts them, shows which of your friends are online and what they play, and can hold its \
download speed down while you play or at the hours you choose.")
set(ULVO_RELEASE_DATE "2027-01-03")
