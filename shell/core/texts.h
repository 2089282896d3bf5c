// The desktop shell's own texts: window titles, menu entries, labels and
// messages, used exactly as they stand (the '&' marks a menu accelerator).
// The texts of the service's answers are in answers.h.
#pragma once

namespace lumo::shell::text {

constexpr const char* kCaption = "Rezazid ODO";  // message box titles, first line of the tray tip
constexpr const char* kConnecting = "Being connected to the server....";
// Shown to a user the service does not answer, where others see kConnecting
// (tray tip) and kLogging (main window).
constexpr const char* kNotPermitted = "Only root and members of the group lumo can use the Lumo service.";

// Tray menu and context menu.
constexpr const char* kRestore = "Restore (&R)";
constexpr const char* kCreateMenu = "Create a New Network(&C)";
constexpr const char* kJoinMenu = "Join Existing Network(&E)";
constexpr const char* kSystemConfigurationMenu = "System Configuration(&F)";
constexpr const char* kAbout = "About(&A)...";
constexpr const char* kExit = "Exit(&X)";
constexpr const char* kSendMessage = "Send Instant Message(&S)";
constexpr const char* kCopyIp = "Copy IP Address";
constexpr const char* kPing = "&Ping.....";
constexpr const char* kNodeTipMenu = "Node Tip(&I)";
constexpr const char* kAddNicknameMenu = "Add Nickname(&M)";
constexpr const char* kSetting = "Setting(&S)";
constexpr const char* kNetworkMenu = "Network(&W)";
constexpr const char* kDeleteNetwork = "Delete Network(&D)";
constexpr const char* kLeaveNetwork = "Leave Network(X)";

// Main window.
constexpr const char* kTreeTip = "right click the mouse, the function menu will pop up ";
constexpr const char* kLogging = "Logging...";
constexpr const char* kCreateButton = "Create a New Network";
constexpr const char* kJoinButton = "Join a Network";
constexpr const char* kSystemConfigurationButton = "System Configuration";

// Confirmations; %s is the network name or the address.
constexpr const char* kConfirmLeave = "Sure to exit from the network: \"%s\"?";
constexpr const char* kConfirmDelete = "Sure to delete the network: \"%s\"?";
constexpr const char* kConfirmRemoveIp = "Sure to delete IP:\" %s \"from the list?";

// Dialogs.
constexpr const char* kCreateTitle = "Create a New Network";
constexpr const char* kJoinTitle = "Join a Network";
constexpr const char* kSettingTitle = "Network Setting";
constexpr const char* kAddIpTitle = "Add IP Address";
constexpr const char* kRequestsTitle = "Deal with requests of asking to join the network";
constexpr const char* kAddNicknameTitle = "Add nickname for %s:";
constexpr const char* kSystemConfigurationTitle = "System Configuration";
constexpr const char* kNodeTipTitle = "Node Tip";
constexpr const char* kNetworkInfoTitle = "Network Information";
constexpr const char* kErrorTitle = "Tips of error:";
constexpr const char* kVersionTitle = "The version of software is wrong\xef\xbc\x9a";  // full-width colon
constexpr const char* kNetworkName = "Network Name";
constexpr const char* kPassword = "Password";
constexpr const char* kNeedApproval = "A new node should be authenticated by the administrator ";
constexpr const char* kLocked = "New node cannot join in because of the locked network";
constexpr const char* kAdminList = "List of administrative IP:";
constexpr const char* kBlacklist = "IP blacklist (not allowed to join in):";
constexpr const char* kLocalName = "Name of the Local";
constexpr const char* kServerAddress = "Address and Port of the Server";
constexpr const char* kFileLocation = "The default file location";
constexpr const char* kBrowse = "Browse...";
constexpr const char* kChooseFolder = "Select file location when receiving a file:";
constexpr const char* kVirtualAddress = "Virtual Address";
constexpr const char* kRealAddress = "Real Address";
constexpr const char* kTunnel = "Tunnel";
constexpr const char* kNickname = "Nickname";

// Checks of the dialogs.
constexpr const char* kNameLength = "The name of network should be 3 to 15 characters";
constexpr const char* kPasswordLength = "The password should be at least 6 characters";

// The version dialog.
constexpr const char* kVersionMismatch = "The version in use doesn't correspond with the server:";
constexpr const char* kServerVersion = "Version of the server:";
constexpr const char* kOwnVersion = "Version of your software:";
constexpr const char* kUpdateAdvice = "Please contact with the administrator to update to the latest software version";

// Tunnel kinds by a peer's send channel 0-3.
constexpr const char* kTunnelKinds[] = {"Unknown", "transfer by server", "Directly connected",
                                        "Directly connected by LAN"};

}  // namespace lumo::shell::text
