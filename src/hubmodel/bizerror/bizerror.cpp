/*
 * Defines the single objects behind the extern declarations of the header. Each pairs a code with
 * the text a client reads, and the entries follow no numeric order, so search the list for a code
 * before giving it to a new one. The strings may be built during static initialisation, so an
 * initialiser in another source file must not count on them being ready.
 */
#include "hubmodel/bizerror/bizerror.h"

namespace hubmodel::bizerror {

const BizError ErrSomethingWrong{4000, "something wrong"};
const BizError ErrEditFormatNotSupported{4012, "该文件格式不支持编辑"};
const BizError ErrAlbumNameExists{4014, "已存在同名相册，请重新命名"};
// Shares code 403 with ErrForbidden; only the message tells them apart, so a comparison with one
// does not match the other.
const BizError ErrNoPermission{403, "无权限操作"};
const BizError ErrNotExistOrNoPermission{4023, "不存在或无权限"};
const BizError ErrIndexRebuilding{4016, "索引重建中，请勿重复操作"};
const BizError ErrFolderAlreadyAdded{4009, "文件夹已存在请勿重复添加"};
const BizError ErrBackupPathUnavailable{4019, "备份路径不存在或无权限"};
const BizError ErrNameExists{4020, "已存在同名文件或文件夹"};
const BizError ErrInvalidName{4021, "命名不合法或已存在"};
const BizError ErrSameDirectory{4022, "不能复制或移动到当前目录"};
const BizError ErrFolderNotExist{4006, "文件夹不存在"};
const BizError ErrFolderCannotRemove{4010, "文件夹禁止移除"};
const BizError ErrFolderScanning{4008, "文件夹在扫描中 请勿重复扫描"};
const BizError ErrIllegalParameters{4001, "illegalParameters"};
const BizError ErrPhotoNotExist{4004, "图片不存在"};
const BizError ErrInsufficientStorage{4024, "存储空间不足"};
const BizError ErrFaceAlreadyBound{4026, "该人脸已有绑定人物"};
const BizError ErrPersonNotExist{4029, "人物不存在"};
const BizError ErrNoFace{4027, "没有可操作的人脸"};
const BizError ErrFormatNotSupported{4033, "格式不支持"};
const BizError ErrBackupPathNotSet{4034, "未设置备份路径"};
const BizError ErrNasUserNotExist{4035, "nas user not exist"};
const BizError ErrPlaceUnavailable{4036, "暂时无法获取地点，请尝试其他方式或明天再试"};
const BizError ErrSimilarFileNotEnough{4050, "similar file not enough"};
const BizError ErrTooManyPhotos{4037, "操作的照片数量较多，请稍后刷新查看"};
const BizError ErrAlbumNotExist{4005, "相册不存在"};
const BizError ErrShareLinkExpire{4038, "Share Link Expire"};
const BizError ErrShareLinkForbid{4039, "Share Link Forbid"};
const BizError ErrShareLinkNotExist{4040, "Share Link Not Exist"};
const BizError ErrPhotoNotRecognized{
    4041, "This photo has not been fully recognized. Please complete the intelligent recognition first"};
const BizError ErrTranscodingFailure{4042, "Transcoding failure"};
// The numbers from here on look like HTTP statuses, but they travel as the code in the JSON body,
// whose answer is sent with status 200.
const BizError ErrSystemBusy{500, "system busy"};
const BizError ErrBadRequest{400, "bad request"};
const BizError ErrForbidden{403, "forbidden"};
const BizError ErrNotFound{404, "not found"};
const BizError ErrNotSupportedYet{405, "not supported yet"};

}  // namespace hubmodel::bizerror
