<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CliStartStreamSegue</name>
    <message>
        <source>Are you sure you want to quit %1? Any unsaved progress will be lost.</source>
        <translation>你确定要退出 %1 吗？任何未保存的进度都将丢失。</translation>
    </message>
</context>
<context>
    <name>QuitSegue</name>
    <message>
        <source>Quitting %1...</source>
        <translation>正在退出 %1...</translation>
    </message>
</context>
<context>
    <name>NvHTTP</name>
    <message>
        <source>Missing audio capture device. Reinstalling GeForce Experience should resolve this error.</source>
        <translation>缺少音频捕获设备。重新安装 GeForce Experience 可以解决此错误。</translation>
    </message>
</context>
<context>
    <name>PendingQuitTask</name>
    <message>
        <source>The running game wasn&apos;t started by this PC. You must quit the game on the host PC manually or use the device that originally started the game.</source>
        <translation>正在运行的游戏不是由这台计算机启动的。你必须在目标计算机上手动退出游戏或使用最初启动游戏的设备。</translation>
    </message>
</context>
<context>
    <name>QPlatformTheme</name>
    <message>
        <source>&amp;Yes</source>
        <translation>是(&amp;Y)</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>否(&amp;N)</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>帮助</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>Session</name>
    <message>
        <source>No video received from host.</source>
        <translation>没有从目标计算机接收到视频画面。</translation>
    </message>
    <message>
        <source>Check your firewall and port forwarding rules for port(s): %1</source>
        <translation>检查防火墙和端口转发规则: %1</translation>
    </message>
    <message>
        <source>Your network connection isn&apos;t performing well. Reduce your video bitrate setting or try a faster connection.</source>
        <translation>网络连接性能不佳。请降低视频比特率或尝试更快的网络连接。</translation>
    </message>
    <message>
        <source>Something went wrong on your host PC when starting the stream.</source>
        <translation>目标计算机启动流式传输时出现问题。</translation>
    </message>
    <message>
        <source>Make sure you don&apos;t have any DRM-protected content open on your host PC. You can also try restarting your host PC.</source>
        <translation>确保目标计算机上没有打开任何受 DRM 保护的内容。你也可以尝试重新启动目标计算机。</translation>
    </message>
    <message>
        <source>The host PC reported a fatal video encoding error.</source>
        <translation>主机 PC 报告了致命的视频编码错误。</translation>
    </message>
    <message>
        <source>Try disabling HDR mode, changing the streaming resolution, or changing your host PC&apos;s display resolution.</source>
        <translation>尝试禁用 HDR 模式、更改流分辨率或更改主机 PC 的显示分辨率。</translation>
    </message>
    <message>
        <source>Connection terminated</source>
        <translation>会话已终止</translation>
    </message>
    <message>
        <source>Error code: %1</source>
        <translation>错误代码: %1</translation>
    </message>
    <message>
        <source>Host returned error: %1</source>
        <translation>主机返回错误：%1</translation>
    </message>
    <message>
        <source>IPv6 is not supported for this host: %1 has no IPv4 address.</source>
        <translation>此主机不支持 IPv6：%1 没有 IPv4 地址。</translation>
    </message>
    <message>
        <source>Unable to initialize video decoder. Please check your streaming settings and try again.</source>
        <translation>无法初始化视频解码器。请检查你的流式传输设置，然后重试。</translation>
    </message>
    <message>
        <source>Your selection to force hardware decoding cannot be satisfied due to missing hardware decoding support on this PC&apos;s GPU.</source>
        <translation>无法满足强制硬件解码的设置：这台电脑的 GPU 不支持硬件解码。</translation>
    </message>
    <message>
        <source>Unable to create the stream window: %1</source>
        <translation>无法创建串流窗口: %1</translation>
    </message>
    <message>
        <source>connection lost</source>
        <translation>连接中断</translation>
    </message>
    <message>
        <source>no video received</source>
        <translation>未收到视频</translation>
    </message>
    <message>
        <source>video stopped</source>
        <translation>视频中断</translation>
    </message>
</context>
<context>
    <name>CliStartStream::Launcher</name>
    <message>
        <source>The identity of %1 could not be verified: it did not show the certificate this PC knows for it. Check that the address is right; if the host was reinstalled, pair it again.</source>
        <translation>无法验证 %1 的身份：它出示的证书与这台电脑记录的不同。请检查地址是否正确；如果主机已重装，请重新配对。</translation>
    </message>
</context>
</TS>
