<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>orvane::frmfx</name>
    <message>
        <source>PLC运行</source>
        <translation>PLC RUN</translation>
    </message>
    <message>
        <source>PLC停止</source>
        <translation>PLC STOP</translation>
    </message>
    <message>
        <source>通信参数设置</source>
        <translation>Link settings</translation>
    </message>
    <message>
        <source>PLC站：</source>
        <translation>Station:</translation>
    </message>
    <message>
        <source>通信口：</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>元件数据读写</source>
        <translation>Device data read/write</translation>
    </message>
    <message>
        <source>返回结果：(可输入你要设置的值后回车，如100，300等)</source>
        <translation>Value read: (type a new value and Enter, e.g. 100, 300)</translation>
    </message>
    <message>
        <source>输入地址后回车(如D10,Y0等)</source>
        <translation>Address, then Enter (e.g. D10, Y0)</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Tip</translation>
    </message>
    <message>
        <source>通信回路测试</source>
        <translation>Link loop test</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>十进制</source>
        <translation>Decimal</translation>
    </message>
    <message>
        <source>十六进制</source>
        <translation>Hex</translation>
    </message>
    <message>
        <source>改变系统参数可能对系统造成破坏，是否写入？</source>
        <translation>Changing a system parameter may damage the system. Write it?</translation>
    </message>
    <message>
        <source>改变当前值可能对运行造成危险，是否写入？</source>
        <translation>Changing the current value may endanger the running machine. Write it?</translation>
    </message>
    <message>
        <source>改变运行可能造成危险，是否继续？</source>
        <translation>Switching between RUN and STOP may be dangerous. Continue?</translation>
    </message>
    <message>
        <source>状态无法改变，通讯出错！</source>
        <translation>The state could not be changed: communication error!</translation>
    </message>
    <message>
        <source>状态改变！</source>
        <translation>State changed!</translation>
    </message>
    <message>
        <source>状态无法改变，PLC运行开关常闭或已处于该状态！</source>
        <translation>The state could not be changed: the PLC&apos;s RUN switch is held on, or the PLC is in that state already!</translation>
    </message>
    <message>
        <source>回路检测</source>
        <translation>Loop test</translation>
    </message>
    <message>
        <source>没有与远程连接!</source>
        <translation>No connection to the remote station!</translation>
    </message>
    <message>
        <source>接通正常...</source>
        <translation>Connected, the link is working...</translation>
    </message>
    <message>
        <source>通信出错!!</source>
        <translation>Communication error!!</translation>
    </message>
    <message>
        <source>实时监控/设置PLC的XYMTCD设备值</source>
        <translation>Watch or set the PLC&apos;s X, Y, M, T, C and D devices live</translation>
    </message>
    <message>
        <source>数据以十进制方式返回或设置</source>
        <translation>Values are shown and written in decimal</translation>
    </message>
    <message>
        <source>数据以十六进制方式返回或设置</source>
        <translation>Values are shown and written in hexadecimal</translation>
    </message>
    <message>
        <source>数据以16bit或32bit(双字节)形式读取或设置</source>
        <translation>Values are read and written as 16 or 32 bits (double word)</translation>
    </message>
    <message>
        <source>输入要监控或设置的地址回车确定，如D0,T10,Y7等</source>
        <translation>Type the address to watch or set, then Enter: D0, T10, Y7...</translation>
    </message>
    <message>
        <source>实时显示监控到的数据，或改变数据后回车确定</source>
        <translation>The value, live; or type a new value and press Enter</translation>
    </message>
    <message>
        <source>对位元件(X,Y,M,T,C)线圈置位与复位</source>
        <translation>Set or reset the coil of a bit device (X, Y, M, T, C)</translation>
    </message>
    <message>
        <source>暂停实时监控，可以进行通信参数修改等其他操作</source>
        <translation>Pause monitoring, e.g. to change the link settings</translation>
    </message>
    <message>
        <source>设置连接PLC的通信端口以及PLC的站号(应与D8121相同)</source>
        <translation>The PLC&apos;s serial port and station number (as in D8121)</translation>
    </message>
    <message>
        <source>将所连接的PLC的运行状态软改变</source>
        <translation>Switch the connected PLC between RUN and STOP</translation>
    </message>
    <message>
        <source>检测通信回路是否连接，参数设置是否正确</source>
        <translation>Check that the link is connected and set up right</translation>
    </message>
</context>
</TS>
